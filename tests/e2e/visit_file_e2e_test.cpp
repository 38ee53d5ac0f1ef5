// The visit file on the real door as nodes share it: one caller pressing K on many nodes
// at the same instant kisses once, a power cut's torn entry is passed over, and a write
// the file system answered with an error though it was carried out counts as made.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/admin_run.h"
#include "support/door_run.h"
#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"
#include "support/stepped_clock.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// How many lines of text are exactly `entry`.
int entriesOf(const std::string& text, const std::string& entry) {
  int n = 0;
  for (const auto& line : splitLines(text))
    if (line == entry) ++n;
  return n;
}

// The nodes' doors, all for the caller of record 1, wait at the castle; the K goes to
// every one of them back to back, once each is reading. Then each ends its visit.
struct Round {
  int kisses = 0;      // doors that showed the kiss's closing text
  int turnedAway = 0;  // doors that found the entry at the K
};

// The door's one-second pauses pass at once where it takes a preloaded library.
std::function<void()> shortWaits() {
  if (!doorTakesPreload()) return {};
  return [] { preloadIntoDoor(PARWICK_SHORT_WAIT_SHIM); };
}

Round pressKEverywhere(const DoorDir& dir, int nodes) {
  Round round;
  std::vector<std::unique_ptr<DoorRun>> doors;
  for (int node = 1; node <= nodes; ++node)
    doors.push_back(std::make_unique<DoorRun>(
        dir, std::vector<std::string>{"/CP" + dir.door.string(), "/N" + std::to_string(node)}, true, shortWaits()));
  for (auto& d : doors) d->toCastle();
  for (auto& d : doors) EXPECT_TRUE(d->process.waitUntilReading(kDoorWait)) << "a castle never waited";
  if (::testing::Test::HasFailure()) return round;
  for (auto& d : doors) d->process.write("k");  // the barrier: every door is waiting for it
  for (auto& d : doors) {
    const auto seen = d->process.readUntil(
        [&](std::string_view) {
          const std::string& t = d->process.transcript();
          return t.find("Press a key ...") != std::string::npos ||
                 t.find("unable to find the meadow") != std::string::npos;
        },
        kDoorWait);
    EXPECT_TRUE(seen) << d->process.transcript();
    if (d->process.transcript().find("You kiss the stone") != std::string::npos) ++round.kisses;
    else ++round.turnedAway;
    if (d->process.waitUntilReading(kDoorWait)) d->process.write(" ");
    EXPECT_EQ(d->exitCode(), 0);
  }
  return round;
}

// Sixteen doors of one caller press K at the same instant, round after round: never more
// than one kiss, and the reward the record and drop files show has its entry.
TEST(VisitFileE2E, SixteenNodesPressingKAtOnceKissOnce) {
  constexpr int kNodes = 16;
  constexpr int kRounds = 200;
  const auto budget = std::chrono::seconds(60);
  DoorDir dir;
  dir.layOut();
  for (int node = 2; node <= kNodes; ++node) {
    dir.writeDrop(dropLines({}), node);
    dir.writeNode(node);
  }
  const std::string players = readBytes(dir.host / "PLAYER.DAT");
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, kissed = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - start < budget; ++rounds) {
    writeBytes(dir.host / "PLAYER.DAT", players);
    for (int node = 1; node <= kNodes; ++node) dir.writeDrop(dropLines({}), node);
    fs::remove(dir.door / "parwick.dat");
    const Round r = pressKEverywhere(dir, kNodes);
    if (::testing::Test::HasFailure()) break;
    const std::string visits = readBytes(dir.door / "parwick.dat");
    ASSERT_LE(r.kisses, 1) << "round " << rounds << ": " << visits;
    ASSERT_EQ(entriesOf(visits, "1"), r.kisses) << "round " << rounds << ": " << visits;
    ASSERT_EQ(entriesOf(visits, "-1"), kNodes) << visits;
    // The reward of the one kiss and nothing more: the record and the nodes' fairy lines.
    std::string outcome;
    int fairies = 0;
    for (int node = 1; node <= kNodes; ++node) {
      const std::string drop = readBytes(dir.host / ("INFO." + std::to_string(node)));
      const std::string o = kissOutcome(dir.players[0], readPlayer(dir.host / "PLAYER.DAT", 1), drop);
      if (o == "fairy") ++fairies;
      else if (!o.empty()) outcome = o;
    }
    if (r.kisses == 1) {
      EXPECT_TRUE(fairies == 1 || (fairies == 0 && !outcome.empty())) << "round " << rounds;
    } else {
      EXPECT_EQ(readPlayer(dir.host / "PLAYER.DAT", 1), dir.players[0]);
      EXPECT_EQ(fairies, 0);
    }
    kissed += r.kisses;
  }
  std::printf("%d rounds of %d doors pressing K at once: %d kisses\n", rounds, kNodes, kissed);
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(kissed, rounds);
}

// ---- Faults of single calls (the fault shim) -------------------------------------------

std::function<void()> underShim(const DoorDir& dir, const fs::path& trace, const std::string& fault) {
  const std::string dirs = dir.host.string() + ":" + dir.door.string(), traceFile = trace.string();
  return [dirs, traceFile, fault] {
    ::setenv("LD_PRELOAD", PARWICK_FAULT_SHIM, 1);
    ::setenv("PARWICK_TEST_FAULT_DIRS", dirs.c_str(), 1);
    ::setenv("PARWICK_TEST_FAULT_TRACE", traceFile.c_str(), 1);
    if (!fault.empty()) ::setenv("PARWICK_TEST_FAULT", fault.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  };
}

std::vector<std::string> nodeOne(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

// From the title through a kiss to the end of the visit.
void kissVisit(DoorRun& run) {
  run.toCastle();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(run.process.waitUntilReading(kDoorWait));
  run.process.write("k");
  // A kiss that does not stand ends the visit without its closing pause.
  if (!run.process.readUntil("Press a key ...", kDoorWait)) return;
  if (run.process.waitUntilReading(kDoorWait)) run.process.write(" ");
}

std::vector<std::string> errorLogOf(const DoorDir& dir) {
  std::vector<std::string> all;
  for (const fs::path& log : {dir.host / "TAVRIN.ERR", dir.door / "TAVRIN.ERR"})
    if (fs::exists(log))
      for (const auto& m : logMessages(log)) all.push_back(m);
  return all;
}

struct AnsweredFault {
  const char* label;
  std::string fault;
  bool kissed;         // the kiss stands: its entry once, its reward
  const char* logged;  // the error log's one message, or "" for none
};

void PrintTo(const AnsweredFault& f, std::ostream* os) { *os << f.label; }

class KissEntryAnswered : public ::testing::TestWithParam<AnsweredFault> {};

// The entry's write is answered with an error: when it was carried out all the same, the
// kiss stands (its entry once, never twice, and its reward); when it was not, nothing is
// gained and the error is logged.
TEST_P(KissEntryAnswered, IsJudgedByWhatTheFileHolds) {
  if (!doorTakesPreload()) GTEST_SKIP() << "a statically linked door takes no preloaded library";
  const AnsweredFault& f = GetParam();
  DoorDir dir;
  dir.layOut();
  const fs::path trace = dir.root / "trace";
  DoorRun run(dir, nodeOne(dir), true, underShim(dir, trace, f.fault));
  kissVisit(run);
  EXPECT_EQ(run.exitCode(), 0);
  ASSERT_NE(readBytes(trace).find("\nfired "), std::string::npos) << readBytes(trace);
  const std::string outcome =
      kissOutcome(dir.players[0], readPlayer(dir.host / "PLAYER.DAT", 1), readBytes(dir.host / "INFO.1"));
  if (f.kissed) {
    EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
    EXPECT_NE(outcome, "");
  } else {
    EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
    EXPECT_EQ(readPlayer(dir.host / "PLAYER.DAT", 1), dir.players[0]);
  }
  const std::vector<std::string> expected =
      std::string(f.logged).empty() ? std::vector<std::string>{} : std::vector<std::string>{f.logged};
  EXPECT_EQ(errorLogOf(dir), expected);
}

INSTANTIATE_TEST_SUITE_P(
    VisitFileE2E, KissEntryAnswered,
    ::testing::Values(
        AnsweredFault{"EINTRAfterTheWriteWentOut", "anywrite parwick.dat 2 " + std::to_string(EINTR) + " after", true, ""},
        AnsweredFault{"EIOAfterTheWriteWentOut", "anywrite parwick.dat 2 " + std::to_string(EIO) + " after", true, ""},
        AnsweredFault{"EIOAndNothingWritten", "anywrite parwick.dat 2 " + std::to_string(EIO), false,
                      "Program error #57, Terminating..."}),
    [](const ::testing::TestParamInfo<AnsweredFault>& info) { return std::string(info.param.label); });

// The calls a kiss visit makes, in order, as the shim traced them.
std::vector<std::string> tracedCalls(const fs::path& trace) {
  std::vector<std::string> calls;
  const std::string text = readBytes(trace);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    calls.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return calls;
}

// The entry is on the disk before any reward can be: the visit file synced after the
// entry's write and before the first call on PLAYER.DAT or the drop file's temporary; and
// the new file's directory synced too.
TEST(VisitFileE2E, TheEntryIsSyncedBeforeAnyRewardIsWritten) {
  if (!doorTakesPreload()) GTEST_SKIP() << "a statically linked door takes no preloaded library";
  DoorDir dir;
  dir.layOut();
  const fs::path trace = dir.root / "trace";
  DoorRun run(dir, nodeOne(dir), true, underShim(dir, trace, ""));
  kissVisit(run);
  EXPECT_EQ(run.exitCode(), 0);
  const std::vector<std::string> calls = tracedCalls(trace);
  std::vector<std::size_t> writes, syncs;
  std::size_t firstReward = calls.size(), directorySync = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& c = calls[i];
    if (c == "write parwick.dat" || c == "pwrite parwick.dat") writes.push_back(i);
    if (c == "fsync parwick.dat" || c == "fdatasync parwick.dat") syncs.push_back(i);
    if ((c == "fsync ." || c == "fsync door") && directorySync == calls.size()) directorySync = i;
    // The record's and drop file's write-back, after the kiss's entry was written.
    if ((c.find(" PLAYER.DAT") != std::string::npos || c.find(" INFO$$$$") != std::string::npos) &&
        writes.size() == 2 && firstReward == calls.size())
      firstReward = i;
  }
  std::string shown;
  for (const auto& c : calls) shown += c + "\n";
  ASSERT_EQ(writes.size(), 2u) << shown;
  ASSERT_EQ(syncs.size(), 2u) << shown;
  EXPECT_LT(writes[0], syncs[0]) << shown;
  EXPECT_LT(syncs[0], directorySync) << "the directory of the new visit file is synced\n" << shown;
  EXPECT_LT(writes[1], syncs[1]) << shown;
  EXPECT_LT(syncs[1], firstReward) << shown;
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
}

struct StaleFault {
  const char* label;
  std::string fault;
};

void PrintTo(const StaleFault& f, std::ostream* os) { *os << f.label; }

class StaleHandle : public ::testing::TestWithParam<StaleFault> {};

// A network file system's client answers ESTALE for a name that still led it to a file
// the server replaced, or ENOENT on a read after a good open: the name is opened again and
// the visit plays on as if nothing happened.
TEST_P(StaleHandle, IsOpenedAgainByName) {
  if (!doorTakesPreload()) GTEST_SKIP() << "a statically linked door takes no preloaded library";
  DoorDir dir;
  dir.layOut();
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const fs::path trace = dir.root / "trace";
  DoorRun run(dir, nodeOne(dir), true, underShim(dir, trace, GetParam().fault));
  run.toCastle();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(run.process.waitUntilReading(kDoorWait));
  run.process.write("q");
  run.keyAfter("Press a key", " ");
  EXPECT_EQ(run.exitCode(), 0);
  ASSERT_NE(readBytes(trace).find("\nfired "), std::string::npos) << readBytes(trace);
  EXPECT_EQ(errorLogOf(dir), std::vector<std::string>{});
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    VisitFileE2E, StaleHandle,
    ::testing::Values(StaleFault{"DropFileOpenIsStale", "openr INFO.1 1 " + std::to_string(ESTALE)},
                      StaleFault{"DropFileReadFindsNoFile", "read INFO.1 1 " + std::to_string(ENOENT)},
                      StaleFault{"DropFileReadIsStale", "read INFO.1 1 " + std::to_string(ESTALE)},
                      StaleFault{"PlayerFileOpenIsStale", "open PLAYER.DAT 1 " + std::to_string(ESTALE)}),
    [](const ::testing::TestParamInfo<StaleFault>& info) { return std::string(info.param.label); });

// ---- A torn entry: NUL bytes after the last whole line ------------------------------------

const std::string kTorn = std::string("-1\r\n-1\r\n") + std::string(3, '\0');

// The door cuts the torn entry off before its own, logs that it did, and plays on.
TEST(VisitFileE2E, TheDoorCutsATornEntryOffAndSaysSo) {
  DoorDir dir;
  dir.layOut();
  writeBytes(dir.door / "parwick.dat", kTorn);
  DoorRun run(dir, nodeOne(dir));
  kissVisit(run);
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n-1\r\n-1\r\n1\r\n");
  EXPECT_EQ(errorLogOf(dir),
            std::vector<std::string>{"parwick.dat ended in 3 NUL bytes, an entry a crash cut short; they were cut off"});
}

// check names the torn entry, and still finds a visit that reaches the castle.
TEST(VisitFileE2E, CheckNamesATornEntry) {
  DoorDir dir;
  dir.layOut();
  writeBytes(dir.door / "parwick.dat", kTorn);
  PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", dir.door.string(), "1"}, PtyOptions{});
  const auto status = p.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0)) << p.transcript();
  EXPECT_NE(p.transcript().find("3 NUL bytes after its last whole line"), std::string::npos) << p.transcript();
  EXPECT_NE(p.transcript().find("  read:      on "), std::string::npos) << "the file system named\n" << p.transcript();
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), kTorn);
}

// new-period empties a shared visit file that ends in a torn entry, and says so.
TEST(VisitFileE2E, NewPeriodEmptiesASharedVisitFileWithATornEntry) {
  DoorDir dir;
  dir.layOut();
  writeBytes(dir.door / "parwick.dat", kTorn);
  fs::create_hard_link(dir.door / "parwick.dat", dir.root / "visits-elsewhere");
  const AdminResult r = runAdmin({"new-period", dir.door.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ended in 3 NUL bytes after its last entry"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A new period begins"), std::string::npos) << r.out;
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "");
}

}  // namespace
}  // namespace tavrin::test
