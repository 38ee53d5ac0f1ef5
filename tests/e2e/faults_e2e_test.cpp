// The real door under faults: the disk filling up during write-back, the player file held
// away for a while, the caller's line dropped at each stage, the door killed mid-write.
// Every test lays out its own host and door directories and reaps every door it starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "tavrin/testing/pty.h"
#include "support/temp_dir.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool isOneOf(const PlayerRecord& r, const std::vector<PlayerRecord>& candidates) {
  return std::find(candidates.begin(), candidates.end(), r) != candidates.end();
}

// A real `ulimit -f`: no file may grow past `bytes`. The door's disposition of SIGXFSZ is
// its own (the default one would kill it at the first write past the limit).
std::function<void()> fileSizeLimit(rlim_t bytes) {
  return [bytes] {
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
}

std::vector<std::string> doorArgs(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

// ---- The disk fills up during write-back ------------------------------------------------

struct DiskFullCase {
  const char* label;
  int playerIndex;
  rlim_t limit;
  bool longDropFile;  // a drop file longer than the limit: its rewrite is what fails
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.label; }

class DiskFullDuringWriteBack : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFullDuringWriteBack, LogsAndLeavesEachFileOldOrNew) {
  const DiskFullCase& c = GetParam();
  DoorDir dir;
  dir.layOut();
  const std::string name = dir.players[static_cast<std::size_t>(c.playerIndex)].name.substr(0, 7);
  auto lines = dropLines({.playerIndex = c.playerIndex, .name = name});
  if (c.longDropFile) lines[13] = std::string(2000, 'x');
  dir.writeDrop(lines);
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const PlayerRecord before = dir.players[static_cast<std::size_t>(c.playerIndex)];

  DoorRun run(dir, doorArgs(dir), true, fileSizeLimit(c.limit));
  run.toCastle(name);
  run.kissToPause();
  // The record on disk now differs from the door's copy at both ends, so a write that went
  // out only in part would show as a mix of the two.
  PlayerRecord onDisk = before;
  onDisk.statHp = 1234;
  onDisk.u8At235 = 7;
  {
    std::string bytes = readBytes(dir.host / "PLAYER.DAT");
    bytes.replace(static_cast<std::size_t>(c.playerIndex) * kPlayerRecordLength, kPlayerRecordLength,
                  encodePlayerKey(onDisk) + encodePlayerData(onDisk));
    writeBytes(dir.host / "PLAYER.DAT", bytes);
  }
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  run.keyAfter("", " ");
  EXPECT_EQ(run.exitCode(), 0);

  const std::string dropAfter = readBytes(dir.host / "INFO.1");
  const std::string playersAfter = readBytes(dir.host / "PLAYER.DAT");
  ASSERT_EQ(playersAfter.size(), playersBefore.size());
  const int record = c.playerIndex + 1;
  if (!c.longDropFile && splitLines(dropAfter).at(3) == "FAIRY YES") {
    // The fairy's kiss changes nothing in the record: there is nothing to write there, and
    // the drop file is written back.
    EXPECT_FALSE(hasErrorLog(dir));
    expectDropRewritten(dropBefore, dropAfter, "FAIRY YES");
    EXPECT_EQ(playersAfter, playersBefore);
  } else {
    // A file-size limit is no room, like a full disk. The drop file's new text is made
    // before the record is written, so either failure leaves both old. Under a limit of a
    // few hundred bytes the way out's journal cannot be written either: said first.
    std::vector<std::string> expected{"Program error #61, Terminating..."};
    if (!c.longDropFile)
      expected.insert(expected.begin(), "the way out's journal " + (dir.door / "JOURNAL.1").string() +
                                            " could not be used (error #61): the write-back goes on without it, and a "
                                            "crash during it could leave PLAYER.DAT and INFO.1 from two visits");
    EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), expected);
    EXPECT_EQ(dropAfter, dropBefore) << "the drop file is the old one, whole";
    EXPECT_EQ(playersAfter, playersBefore) << "a record that could not be written whole stays the old one";
  }
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), std::vector<std::string>{});
  // The other records are untouched byte for byte.
  for (int r = 1; r <= 3; ++r) {
    if (r == record) continue;
    const std::size_t at = static_cast<std::size_t>(r - 1) * kPlayerRecordLength;
    EXPECT_EQ(playersAfter.substr(at, kPlayerRecordLength), playersBefore.substr(at, kPlayerRecordLength));
  }
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n" + std::to_string(record) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    FaultsE2E, DiskFullDuringWriteBack,
    ::testing::Values(DiskFullCase{"DropFileRewrite", 0, 1024, true},
                      // The last record runs from 472 to 708: the limit cuts through it.
                      DiskFullCase{"PlayerRecord", 2, 600, false},
                      DiskFullCase{"PlayerRecordAtItsByte160", 2, 472 + 160, false}),
    [](const ::testing::TestParamInfo<DiskFullCase>& info) { return std::string(info.param.label); });

// ---- The player file held away for three seconds ----------------------------------------

TEST(FaultsE2E, PlayerFileHeldAwayIsWaitedForThenWritten) {
  DoorDir dir;
  dir.layOut();
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  DoorRun run(dir);
  run.toCastle();
  run.kissToPause();
  const fs::path player = dir.host / "PLAYER.DAT", away = dir.host / "PLAYER.away";
  // Opening a directory for writing fails with EISDIR: the file is there but cannot be had.
  fs::rename(player, away);
  fs::create_directory(player);
  run.keyAfter("", " ");
  const auto held = Clock::now();

  bool waited = false;
  while (!waited && Clock::now() - held < std::chrono::seconds(3))
    waited = watchedScreen(dir).find("Waiting for file access # 1 (75)") != std::string::npos;
  std::this_thread::sleep_until(held + std::chrono::seconds(3));
  EXPECT_TRUE(run.process.running()) << "the door gave up while the file was held";
  fs::remove(player);
  fs::rename(away, player);

  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_TRUE(waited) << "the waiting line never showed on the node's screen";
  EXPECT_FALSE(hasErrorLog(dir));
  expectKissWrittenBack(dir.players[0], readPlayer(player, 1), readBytes(dir.host / "INFO.1"));
  const std::string fairy = splitLines(readBytes(dir.host / "INFO.1")).at(3);
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), fairy);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), std::vector<std::string>{});
}

// ---- The caller drops the line ----------------------------------------------------------

enum class Stage { Title, Castle, KissPause };

struct DropCase {
  const char* label;
  Stage stage;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.label; }

class CallerDropsTheLine : public ::testing::TestWithParam<DropCase> {};

TEST_P(CallerDropsTheLine, EndsWithWriteBack) {
  const Stage stage = GetParam().stage;
  DoorDir dir;
  dir.layOut();
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  DoorRun run(dir);
  if (stage == Stage::Title) {
    run.answerDetection();
    ASSERT_TRUE(run.process.readUntil("<More>", kDoorWait));
  } else {
    run.toCastle();
    if (stage == Stage::KissPause) run.kissToPause();
  }
  ASSERT_TRUE(run.process.waitUntilReading(kDoorWait)) << "the door never waited for a key";
  run.process.hangUp();
  EXPECT_EQ(run.exitCode(), 0);

  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), std::vector<std::string>{"Carrier Lost!!, Terminating..."});
  const std::string dropAfter = readBytes(dir.host / "INFO.1");
  const std::string fairy = splitLines(dropAfter).at(3);
  expectDropRewritten(dropBefore, dropAfter, stage == Stage::KissPause ? fairy : "FAIRY NO");
  const PlayerRecord after = readPlayer(dir.host / "PLAYER.DAT", 1);
  if (stage == Stage::KissPause) expectKissWrittenBack(dir.players[0], after, dropAfter);
  else EXPECT_EQ(after, dir.players[0]);
  // A kiss is in the visit file before its closing pause.
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), stage == Stage::KissPause ? "-1\r\n1\r\n" : "-1\r\n");
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(FaultsE2E, CallerDropsTheLine,
                         ::testing::Values(DropCase{"AtTheTitle", Stage::Title}, DropCase{"AtTheCastle", Stage::Castle},
                                           DropCase{"DuringTheKissPause", Stage::KissPause}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.label); });

TEST(FaultsE2E, HangUpSignalAtTheCastleWritesBackAtOnce) {
  DoorDir dir;
  dir.layOut();
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  DoorRun run(dir);
  run.toCastle();
  ASSERT_TRUE(run.process.waitUntilReading(kDoorWait)) << "the castle never waited for a key";
  const auto sent = Clock::now();
  ::kill(run.process.pid(), SIGHUP);
  EXPECT_EQ(run.exitCode(), 0);
  // The BBS sends SIGKILL a few seconds after SIGHUP: the way out skips its one-second pause.
  EXPECT_LT(Clock::now() - sent, milliseconds(900));
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), std::vector<std::string>{"Carrier Lost!!, Terminating..."});
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_EQ(readPlayer(dir.host / "PLAYER.DAT", 1), dir.players[0]);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
}

// ---- SIGKILL at random moments of the write-back ----------------------------------------

// One door taken to the kiss pause, then hung up and killed a moment later.
struct KilledDoor {
  DoorDir dir;
  std::string dropBefore;
  std::optional<DoorRun> run;
  bool exitedBeforeTheKill = false;
};

TEST(FaultsE2E, KillDuringWriteBackNeverTearsTheFiles) {
  constexpr int kRuns = 200, kBatch = 40;
  std::mt19937 random(std::random_device{}());

  // How long a hang-up takes to be written back on this machine: the window to kill in.
  long windowUs = 0;
  {
    KilledDoor probe;
    probe.dir.layOut();
    probe.run.emplace(probe.dir);
    probe.run->toCastle();
    probe.run->kissToPause();
    const auto sent = Clock::now();
    ::kill(probe.run->process.pid(), SIGHUP);
    ASSERT_EQ(probe.run->exitCode(), 0);
    windowUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count() * 3 / 2;
  }

  int killedMidWay = 0, finished = 0;
  for (int done = 0; done < kRuns; done += kBatch) {
    std::vector<std::unique_ptr<KilledDoor>> doors;
    for (int i = 0; i < kBatch; ++i) {
      auto d = std::make_unique<KilledDoor>();
      d->dir.layOut();
      d->dropBefore = readBytes(d->dir.host / "INFO.1");
      d->run.emplace(d->dir);
      doors.push_back(std::move(d));
    }
    // Walk the whole batch through each step together, so their pauses overlap.
    for (auto& d : doors) d->run->answerDetection();
    if (HasFatalFailure()) return;
    for (auto& d : doors) ASSERT_TRUE(d->run->process.readUntil("<More>", kDoorWait));
    for (auto& d : doors) d->run->keyAfter("", " ");
    for (auto& d : doors) d->run->awaitCastle();
    if (HasFatalFailure()) return;
    for (auto& d : doors) d->run->keyAfter("", "k");
    for (auto& d : doors) ASSERT_TRUE(d->run->process.readUntil("Press a key ...", kDoorWait));

    std::uniform_int_distribution<long> delay(0, windowUs);
    for (auto& d : doors) {
      const long us = delay(random);
      ::kill(d->run->process.pid(), SIGHUP);
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      if (d->run->process.running()) {
        ++killedMidWay;
      } else {
        ++finished;
        d->exitedBeforeTheKill = true;
      }
      d->run->process.kill(SIGKILL);
    }
    for (auto& d : doors) {
      const DoorDir& dir = d->dir;
      SCOPED_TRACE(dir.root.string());
      // The drop file is there, the old one or the new one, whole.
      const std::string drop = readBytes(dir.host / "INFO.1");
      if (drop != d->dropBefore) expectDropRewritten(d->dropBefore, drop, splitLines(drop).at(3));
      // The record is the old one or the kissed one, never a mix; a door that was done
      // before the kill came wrote its kiss back whole.
      const std::string players = readBytes(dir.host / "PLAYER.DAT");
      ASSERT_EQ(players.size(), 3 * kPlayerRecordLength);
      EXPECT_TRUE(isOneOf(readPlayer(dir.host / "PLAYER.DAT", 1), kissedRecords(dir.players[0])));
      if (d->exitedBeforeTheKill) expectKissWrittenBack(dir.players[0], readPlayer(dir.host / "PLAYER.DAT", 1), drop);
      EXPECT_EQ(players.substr(kPlayerRecordLength),
                encodePlayerKey(dir.players[1]) + encodePlayerData(dir.players[1]) +
                    encodePlayerKey(dir.players[2]) + encodePlayerData(dir.players[2]));
      // The kiss's entry went in before its closing pause, whenever the kill came.
      EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
    }
    if (HasFatalFailure()) return;
  }
  RecordProperty("killed_mid_way", killedMidWay);
  std::printf("kill window %ld us: %d doors killed before their exit, %d had finished\n", windowUs, killedMidWay,
              finished);
  EXPECT_GT(killedMidWay, 0) << "no kill landed before the door's exit";
  EXPECT_GT(finished, 0) << "no door finished its write-back before the kill";
}

}  // namespace
}  // namespace tavrin::test
