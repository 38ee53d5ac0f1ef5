// The real door's write-back under faults of single system calls (the fault shim), next to
// an orphaned door, and with a drop file the host rewrote: after any one failure either
// PLAYER.DAT and INFO.1 are both old and the error is logged, or both are new and the visit
// is not reported as failed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "kit/files/writeback_journal.h"
#include "support/admin_run.h"
#include "support/door_run.h"
#include "tavrin/testing/pty.h"
#include "support/temp_dir.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kNone{};

struct Call {
  std::string call, name;
  int nth = 0;
};

// The environment of a door run under the shim.
std::function<void()> underShim(const DoorDir& dir, const fs::path& trace, const std::string& fault) {
  const std::string dirs = dir.host.string() + ":" + dir.door.string(), traceFile = trace.string();
  return [dirs, traceFile, fault] {
    setenv("LD_PRELOAD", PARWICK_FAULT_SHIM, 1);
    setenv("PARWICK_TEST_FAULT_DIRS", dirs.c_str(), 1);
    setenv("PARWICK_TEST_FAULT_TRACE", traceFile.c_str(), 1);
    if (!fault.empty()) setenv("PARWICK_TEST_FAULT", fault.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  };
}

std::vector<std::string> args(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

// The temporary's name carries the door's process id: one name for all of them.
std::string generalName(const std::string& name) { return name.rfind("INFO$$$$", 0) == 0 ? "INFO$$$$*" : name; }

std::vector<Call> readTrace(const fs::path& trace) {
  std::vector<Call> calls;
  std::map<std::pair<std::string, std::string>, int> seen;
  std::string text = fs::exists(trace) ? readBytes(trace) : "";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const std::size_t blank = line.find(' ');
    Call c{line.substr(0, blank), generalName(line.substr(blank + 1))};
    if (c.call == "fired") continue;
    c.nth = ++seen[{c.call, c.name}];
    calls.push_back(c);
  }
  return calls;
}

bool fired(const fs::path& trace) { return fs::exists(trace) && readBytes(trace).find("\nfired ") != std::string::npos; }

// Types key once the door waits to read, again while it still waits after a while with
// nothing sent (a key that came just before the wait began is dropped by it), until the door
// has sent `expect` or has ended.
void typeUntil(PtyProcess& door, const std::string& key, const std::string& expect) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!door.waitUntilReading(kDoorWait)) return;  // ended
    try {
      door.write(key);
    } catch (...) {
      return;  // it ended just now
    }
    if (door.readUntil(expect, 2000) || !door.running()) return;
  }
}

// A kiss visit from the title to its end, whatever ends it.
void kissVisit(DoorRun& run) {
  run.toCastle();
  if (::testing::Test::HasFatalFailure()) return;
  typeUntil(run.process, "k", "Press a key ...");
  typeUntil(run.process, " ", "\x01 never sent");
}

struct Files {
  std::string drop, players, visits;
  mode_t dropMode = 0;
  ino_t dropInode = 0;  // a rewrite is a new file renamed over the old one
};

Files filesOf(const DoorDir& dir) {
  struct stat st {};
  ::stat((dir.host / "INFO.1").c_str(), &st);
  const fs::path visits = dir.door / "parwick.dat";
  return {readBytes(dir.host / "INFO.1"), readBytes(dir.host / "PLAYER.DAT"),
          fs::exists(visits) ? readBytes(visits) : "", st.st_mode & 07777, st.st_ino};
}

bool dropIsRewrite(const std::string& before, const std::string& after) {
  const auto a = splitLines(before), b = splitLines(after);
  if (b.size() != 14 || after.size() < 2 || after.substr(after.size() - 2) != "\r\n") return false;
  for (std::size_t i = 0; i < 14; ++i) {
    if (i == 3 && b[i] != "FAIRY NO" && b[i] != "FAIRY YES") return false;
    if (i == 4 && b[i] != a[i] && b[i] != std::to_string(std::stoi(a[i]) - 1)) return false;
    if (i != 3 && i != 4 && b[i] != a[i]) return false;
  }
  return true;
}

bool isFailure(const std::string& message) {
  return message.rfind("Program error #", 0) == 0 || message.rfind("File access error #", 0) == 0;
}

// The rule, for a kiss visit of record 1 that left `after`.
// `silentAllowed`: the kiss's visit entry could not be opened with an error the door waits
// for; the game's own statements then end the visit without a word, and nothing of the kiss
// is kept.
void expectTruthfulWayOut(const DoorDir& dir, const Files& before, const Files& after, const std::string& sent,
                          bool mustSucceed, bool silentAllowed = false) {
  const auto log = fs::exists(dir.door / "TAVRIN.ERR") ? logMessages(dir.door / "TAVRIN.ERR") : kNone;
  const bool failureLogged = std::any_of(log.begin(), log.end(), isFailure);
  const bool callerTold = sent.find("Program ERROR") != std::string::npos;
  const bool dropOld = after.drop == before.drop && after.dropInode == before.dropInode;
  const bool dropNew = after.dropInode != before.dropInode && dropIsRewrite(before.drop, after.drop);
  const bool recordOld = after.players == before.players;
  const std::string others = before.players.substr(kPlayerRecordLength);
  const bool recordNew = after.players.size() == before.players.size() &&
                         after.players.substr(kPlayerRecordLength) == others &&
                         [&] {
                           const auto kissed = kissedRecords(dir.players[0]);
                           return std::find(kissed.begin(), kissed.end(), readPlayer(dir.host / "PLAYER.DAT", 1)) !=
                                  kissed.end();
                         }();
  const bool bothOld = dropOld && recordOld, bothNew = dropNew && recordNew;
  std::string logText;
  for (const auto& m : log) logText += "\n  " + m;
  if (mustSucceed) {
    EXPECT_TRUE(bothNew && !failureLogged && !callerTold)
        << "a retried call must not fail the visit: drop " << (dropOld ? "old" : dropNew ? "new" : "neither")
        << ", record " << (recordOld ? "old" : recordNew ? "new" : "neither") << logText;
  } else {
    EXPECT_TRUE((bothOld && (failureLogged || (silentAllowed && log.empty() && !callerTold))) ||
                (bothNew && !failureLogged && !callerTold))
        << "drop " << (dropOld ? "old" : dropNew ? "new" : "neither") << ", record "
        << (recordOld ? "old" : recordNew ? "new" : "neither") << ", caller told " << callerTold << logText;
  }
  if (bothNew) {
    EXPECT_EQ(after.dropMode, before.dropMode) << "the drop file kept its mode";
  }
  // A reward written back is in the visit file.
  if (!recordOld) {
    EXPECT_NE(after.visits.find("\r\n1\r\n"), std::string::npos) << after.visits;
  }
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), kNone);
}

// ---- One error at each write-side call of a kiss visit in turn ---------------------------

struct ErrorCase {
  const char* label;
  int err;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class EachWriteSideCall : public ::testing::TestWithParam<ErrorCase> {};

// The calls a kiss that changes the record makes, from the kiss entry's open to the end.
std::vector<Call> kissCalls() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    DoorDir dir;
    dir.layOut();
    const fs::path trace = dir.root / "trace";
    DoorRun run(dir, args(dir), true, underShim(dir, trace, ""));
    kissVisit(run);
    if (::testing::Test::HasFatalFailure() || run.exitCode() != 0) return {};
    std::vector<Call> calls = readTrace(trace);
    const bool recordWritten = std::any_of(calls.begin(), calls.end(), [](const Call& c) {
      return c.call == "pwrite" && c.name == "PLAYER.DAT";
    });
    if (!recordWritten) continue;  // the fairy's kiss changes no record: once more
    auto kiss = std::find_if(calls.begin(), calls.end(), [](const Call& c) {
      return c.call == "open" && c.name == "parwick.dat" && c.nth == 2;
    });
    if (kiss == calls.end()) return {};
    return {kiss, calls.end()};
  }
  return {};
}

TEST_P(EachWriteSideCall, LeavesBothFilesOldAndLoggedOrBothNew) {
  const int err = GetParam().err;
  const std::vector<Call> calls = kissCalls();
  ASSERT_FALSE(calls.empty()) << "no kiss visit wrote the record";
  std::printf("%zu write-side calls from the kiss on\n", calls.size());
  for (const Call& c : calls) {
    const std::string fault = c.call + " " + c.name + " " + std::to_string(c.nth) + " " + std::to_string(err);
    SCOPED_TRACE(fault);
    // A visit whose outcome makes no such call (the fairy's makes no record write) is played again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      DoorDir dir;
      dir.layOut();
      fs::permissions(dir.host / "INFO.1", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::group_write | fs::perms::others_read);
      const Files before = filesOf(dir);
      const fs::path trace = dir.root / "trace";
      DoorRun run(dir, args(dir), true, underShim(dir, trace, fault));
      kissVisit(run);
      if (HasFatalFailure()) return;
      const std::string stack = readBytes("/proc/" + std::to_string(run.process.pid()) + "/syscall");
      const int code = run.exitCode();
      EXPECT_EQ(code, 0) << stack << "\n" << run.sent().substr(run.sent().size() > 400 ? run.sent().size() - 400 : 0)
                         << "\n" << readBytes(trace);
      if (!fired(trace)) continue;
      const bool retryableOpen = c.call == "open" && c.name == "parwick.dat" && (err == EROFS || err == EACCES);
      expectTruthfulWayOut(dir, before, filesOf(dir), run.sent(), err == EINTR, retryableOpen);
      break;
    }
    if (HasFailure()) return;  // one row's story is enough to read
  }
}

INSTANTIATE_TEST_SUITE_P(WriteBackE2E, EachWriteSideCall,
                         ::testing::Values(ErrorCase{"ENOSPC", ENOSPC}, ErrorCase{"EIO", EIO},
                                           ErrorCase{"EROFS", EROFS}, ErrorCase{"EINTR", EINTR}),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); });

// ---- Faults named one by one -------------------------------------------------------------

struct NamedFault {
  const char* label;
  std::string fault;
  bool succeeds;        // both files new and no failure reported
  std::string message;  // the log line: the failure's, or the notice's
  std::string then;     // a notice after it
};

void PrintTo(const NamedFault& c, std::ostream* os) { *os << c.label; }

class NamedFaults : public ::testing::TestWithParam<NamedFault> {};

TEST_P(NamedFaults, EndAsTheRuleSays) {
  const NamedFault& c = GetParam();
  for (int attempt = 0; attempt < 8; ++attempt) {
    DoorDir dir;
    dir.layOut();
    const Files before = filesOf(dir);
    const fs::path trace = dir.root / "trace";
    DoorRun run(dir, args(dir), true, underShim(dir, trace, c.fault));
    kissVisit(run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(run.exitCode(), 0);
    if (!fired(trace)) continue;
    expectTruthfulWayOut(dir, before, filesOf(dir), run.sent(), c.succeeds);
    const auto log = fs::exists(dir.door / "TAVRIN.ERR") ? logMessages(dir.door / "TAVRIN.ERR") : kNone;
    std::vector<std::string> expected;
    if (!c.message.empty()) expected.push_back(c.message);
    if (!c.then.empty()) expected.push_back(c.then);
    EXPECT_EQ(log, expected);
    return;
  }
  FAIL() << "the fault never met its call";
}

const std::string kDirectoryNotSynced =
    "INFO.1 was written back, but its directory could not be synced (error #";

INSTANTIATE_TEST_SUITE_P(
    WriteBackE2E, NamedFaults,
    ::testing::Values(
        NamedFault{"RecordSyncInterrupted", "fsync PLAYER.DAT 1 " + std::to_string(EINTR), true, "", ""},
        NamedFault{"RenameInterrupted", "rename INFO$$$$* 1 " + std::to_string(EINTR), true, "", ""},
        // The host directory's open for its sync, after the rename.
        NamedFault{"DirectoryOpenInterrupted", "open host 1 " + std::to_string(EINTR), true, "", ""},
        NamedFault{"DirectorySyncInterrupted", "fsync host 1 " + std::to_string(EINTR), true, "", ""},
        NamedFault{"RecordSyncFails", "fsync PLAYER.DAT 1 " + std::to_string(EIO), false,
                   "Program error #57, Terminating...", ""},
        NamedFault{"ModeOfTheTemporaryRefused", "fchmod INFO$$$$* 1 " + std::to_string(EPERM), false,
                   "Program error #70, Terminating...", ""},
        NamedFault{"KissEntryOnAReadOnlyFileSystem", "pwrite parwick.dat 2 " + std::to_string(EROFS), false,
                   "Program error #70, Terminating...", ""},
        // Made, but answered with an error, as an NFS retransmission or time-out answers.
        NamedFault{"RenameMadeButInterrupted", "rename INFO$$$$* 1 " + std::to_string(EINTR) + " done", true, "", ""},
        NamedFault{"RenameMadeButAnsweredEIO", "rename INFO$$$$* 1 " + std::to_string(EIO) + " done", true, "", ""},
        NamedFault{"RecordWrittenButAnsweredEIO", "pwrite PLAYER.DAT 1 " + std::to_string(EIO) + " done", false,
                   "Program error #57, Terminating...", ""},
        // The line drops while the write-back runs.
        NamedFault{"HangUpDuringTheRecordsSync", "fsync PLAYER.DAT 1 0 hup", true,
                   "the caller's line dropped during the way out, after the visit was written back", ""},
        NamedFault{"HangUpAndTheRecordsSyncFails", "fsync PLAYER.DAT 1 " + std::to_string(EIO) + " hupfail", false,
                   "Program error #57, Terminating...",
                   "the caller's line dropped during the way out, and the visit's write-back did not finish (the line "
                   "before says why)"}),
    [](const ::testing::TestParamInfo<NamedFault>& info) { return std::string(info.param.label); });

// The host directory's sync after the rename: both files are new, and only a notice says so.
TEST(WriteBackE2E, ADirectoryThatCannotBeSyncedIsANoticeAfterAWholeWriteBack) {
  for (const int err : {EIO, EACCES}) {
    SCOPED_TRACE(err);
    DoorDir dir;
    dir.layOut();
    const Files before = filesOf(dir);
    const fs::path trace = dir.root / "trace";
    // The host directory's open comes right after the rename.
    const std::string fault = "open host 1 " + std::to_string(err);
    DoorRun run(dir, args(dir), true, underShim(dir, trace, fault));
    kissVisit(run);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(run.exitCode(), 0);
    ASSERT_TRUE(fired(trace)) << readBytes(trace);
    expectTruthfulWayOut(dir, before, filesOf(dir), run.sent(), true);
    const auto log = logMessages(dir.door / "TAVRIN.ERR");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(kDirectoryNotSynced, 0), 0u) << log[0];
  }
}

// A PLAYER.DAT the door may write but not read: an access right (70), not a device error.
TEST(WriteBackE2E, APlayerFileOnlyWritableIsRefusedAccess) {
  DoorDir dir;
  dir.layOut();
  const Files before = filesOf(dir);
  const fs::path trace = dir.root / "trace";
  // Root reads any file: the read-write open is refused as it would be for mode 0200.
  DoorRun run(dir, args(dir), true, underShim(dir, trace, "open PLAYER.DAT 1 " + std::to_string(EACCES)));
  EXPECT_EQ(run.exitCode(), 0);
  ASSERT_TRUE(fired(trace));
  // Before start-up's end the log is in the directory the door was started in.
  EXPECT_EQ(logMessages(dir.host / "TAVRIN.ERR"), std::vector<std::string>{"Program error #70, Terminating..."});
  const Files after = filesOf(dir);
  EXPECT_EQ(after.players, before.players);
  EXPECT_EQ(after.drop, before.drop);
}

// ---- Another visit on the node -----------------------------------------------------------

// A host that lost a hang-up leaves a door running while it gives the node, and the caller,
// a new visit: the orphan's way out must not undo what the newer visit saved.
TEST(WriteBackE2E, AnOrphanedDoorNeverUndoesANewerVisit) {
  DoorDir dir;
  dir.layOut();
  const std::string firstDrop = readBytes(dir.host / "INFO.1");
  DoorRun orphan(dir);
  orphan.toCastle();
  ASSERT_TRUE(orphan.process.waitUntilReading(kDoorWait));

  // The new visit: the host writes a new drop file (other minutes) and starts another door.
  auto lines = splitLines(firstDrop);
  lines[4] = "50";
  writeBytes(dir.host / "INFO.1.new", joinLines(lines));
  fs::rename(dir.host / "INFO.1.new", dir.host / "INFO.1");
  const std::string newDrop = readBytes(dir.host / "INFO.1");
  PlayerRecord afterNewVisit;
  std::string newDropAfter;
  for (int attempt = 0; attempt < 10; ++attempt) {
    writeBytes(dir.door / "parwick.dat", "");
    writeBytes(dir.host / "INFO.1", newDrop);
    dir.writePlayers(dir.players);
    DoorRun visit(dir);
    visit.toCastle();
    visit.kissToPause();
    visit.keyAfter("", " ");
    ASSERT_EQ(visit.exitCode(), 0);
    afterNewVisit = readPlayer(dir.host / "PLAYER.DAT", 1);
    newDropAfter = readBytes(dir.host / "INFO.1");
    if (afterNewVisit != dir.players[0]) break;  // a reward in the record
  }
  ASSERT_NE(afterNewVisit, dir.players[0]) << "no kiss gave a reward";
  const std::string playersAfterNewVisit = readBytes(dir.host / "PLAYER.DAT");

  // The orphan's hang-up comes at last.
  ::kill(orphan.process.pid(), SIGHUP);
  EXPECT_EQ(orphan.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersAfterNewVisit) << "the newer reward survives";
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), newDropAfter) << "the newer visit's drop file stays";
  const auto log = logMessages(dir.door / "TAVRIN.ERR");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Carrier Lost!!, Terminating...",
                     "INFO.1 is no longer the drop file this visit began with (the host wrote a new one): left as it is"}));
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), kNone);
}

// The host rewrote INFO.1 in place while the door ran: the door leaves it as the host wrote
// it, writes its record back and says so in a notice.
TEST(WriteBackE2E, ADropFileTheHostRewroteIsLeftAlone) {
  DoorDir dir;
  dir.layOut();
  DoorRun run(dir);
  run.toCastle();
  run.kissToPause();
  auto lines = splitLines(readBytes(dir.host / "INFO.1"));
  lines[4] = "77";
  writeBytes(dir.host / "INFO.1", joinLines(lines));  // in place: same inode
  const std::string hostsDrop = readBytes(dir.host / "INFO.1");
  run.keyAfter("", " ");
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), hostsDrop);
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"),
            std::vector<std::string>{
                "INFO.1 is no longer the drop file this visit began with (the host wrote a new one): left as it is"});
  const auto kissed = kissedRecords(dir.players[0]);
  EXPECT_NE(std::find(kissed.begin(), kissed.end(), readPlayer(dir.host / "PLAYER.DAT", 1)), kissed.end());
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), kNone);
}

// The drop file's modification time goes back while the door runs (a file server's clock
// set back), nothing else changes: it is still the visit's drop file, and is written back.
TEST(WriteBackE2E, ADropFileWhoseTimeAloneWentBackIsWrittenBack) {
  DoorDir dir;
  dir.layOut();
  const Files before = filesOf(dir);
  DoorRun run(dir);
  run.toCastle();
  run.kissToPause();
  struct stat st {};
  ASSERT_EQ(::stat((dir.host / "INFO.1").c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 1;
  times[1].tv_nsec = 300'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.host / "INFO.1").c_str(), times, 0), 0);
  run.keyAfter("", " ");
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_FALSE(hasErrorLog(dir)) << readBytes(dir.door / "TAVRIN.ERR");
  expectTruthfulWayOut(dir, before, filesOf(dir), run.sent(), true);
}

// One caller on two nodes, in two doors on the kit (each its own visit file), kisses on both
// and leaves both at the same instant: both write back the same record at once, and both
// rewards are kept, round after round.
TEST(WriteBackE2E, TwoDoorsWritingBackOneRecordAtOnceKeepEveryReward) {
  constexpr int kRounds = 12;
  DoorDir dir;
  dir.layOut();
  const fs::path other = dir.root / "other";
  fs::create_directories(other);
  fs::copy_file(dir.door / "TAVRIN.DAT", other / "TAVRIN.DAT");
  dir.writeDrop(dropLines({}), 2);
  dir.writeNode(2);
  const std::string drop1 = readBytes(dir.host / "INFO.1"), drop2 = readBytes(dir.host / "INFO.2");
  int kept = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writeBytes(dir.door / "parwick.dat", "");
    writeBytes(other / "parwick.dat", "");
    writeBytes(dir.host / "INFO.1", drop1);
    writeBytes(dir.host / "INFO.2", drop2);
    const PlayerRecord before = readPlayer(dir.host / "PLAYER.DAT", 1);
    DoorRun a(dir, {"/CP" + dir.door.string(), "/N1"});
    DoorRun b(dir, {"/CP" + other.string(), "/N2"});
    a.toCastle();
    b.toCastle();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(a.process.waitUntilReading(kDoorWait));
    ASSERT_TRUE(b.process.waitUntilReading(kDoorWait));
    a.process.write("k");
    b.process.write("k");
    ASSERT_TRUE(a.process.readUntil("Press a key ...", kDoorWait));
    ASSERT_TRUE(b.process.readUntil("Press a key ...", kDoorWait));
    ASSERT_TRUE(a.process.waitUntilReading(kDoorWait));
    ASSERT_TRUE(b.process.waitUntilReading(kDoorWait));
    a.process.write(" ");
    b.process.write(" ");
    ASSERT_EQ(a.exitCode(), 0);
    ASSERT_EQ(b.exitCode(), 0);
    EXPECT_FALSE(hasErrorLog(dir)) << readBytes(dir.door / "TAVRIN.ERR");
    // Each door's reward is one of the stone's; the record holds both, added.
    const int fairies = (splitLines(readBytes(dir.host / "INFO.1"))[3] == "FAIRY YES") +
                        (splitLines(readBytes(dir.host / "INFO.2"))[3] == "FAIRY YES");
    const auto one = kissedRecords(before);
    std::vector<PlayerRecord> both;
    for (std::size_t i = 1; i < one.size(); ++i) {
      if (fairies == 1) both.push_back(one[i]);
      const auto twice = kissedRecords(one[i]);
      if (fairies == 0) both.insert(both.end(), twice.begin() + 1, twice.end());
    }
    if (fairies == 2) both.push_back(before);
    const PlayerRecord after = readPlayer(dir.host / "PLAYER.DAT", 1);
    EXPECT_NE(std::find(both.begin(), both.end(), after), both.end()) << "a reward was lost";
    kept += fairies == 0;
    EXPECT_EQ(readPlayer(dir.host / "PLAYER.DAT", 2), dir.players[1]);
    if (HasFailure()) return;
  }
  std::printf("%d of %d rounds wrote two rewards back at once, both kept\n", kept, kRounds);
}

// Another door holds the record's lock and never lets go: the way out does not hang on it.
// A fairy's kiss leaves the record as it was, so its way out takes no lock and writes the
// drop file back whole; the visit is played again until a kiss changes the record.
TEST(WriteBackE2E, ARecordLockHeldForeverEndsTheWayOutAtOnceWithBothFilesOld) {
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 8) << "every kiss drew the fairy";
    DoorDir dir;
    dir.layOut();
    const Files before = filesOf(dir);
    DoorRun run(dir);
    run.toCastle();
    run.kissToPause();
    const int fd = ::open((dir.host / "PLAYER.DAT").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = kPlayerRecordLength;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
    const auto sent = Clock::now();
    ::kill(run.process.pid(), SIGHUP);
    EXPECT_EQ(run.exitCode(), 0);
    const auto took = Clock::now() - sent;
    ::close(fd);
    // Hosts send SIGKILL a few seconds after SIGHUP.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    const Files after = filesOf(dir);
    if (splitLines(after.drop).at(3) == "FAIRY YES") {
      EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), std::vector<std::string>{"Carrier Lost!!, Terminating..."});
      EXPECT_EQ(after.players, before.players);
      expectDropRewritten(before.drop, after.drop, "FAIRY YES");
      if (HasFailure()) return;
      continue;
    }
    EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"),
              (std::vector<std::string>{"Carrier Lost!!, Terminating...", "Program error #70, Terminating..."}));
    EXPECT_EQ(after.players, before.players);
    EXPECT_EQ(after.drop, before.drop);
    EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), kNone);
    return;
  }
}

// ---- A door killed, stopped or hung up on its way out ------------------------------------

// Waits until the process has stopped itself (state T in /proc/PID/stat).
bool stopped(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDoorWait);
  while (Clock::now() < deadline) {
    const std::string stat = readBytes("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;  // ended
    if (stat[close + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A Q visit from the title to its end.
void leaveVisit(DoorRun& run) {
  run.toCastle();
  if (::testing::Test::HasFatalFailure()) return;
  typeUntil(run.process, "q", "Press a key ...");
  typeUntil(run.process, " ", "\x01 never sent");
}

// A door killed between making its temporary and renaming it left the temporary behind:
// the node's next door takes it away and says so; another node's is that node's.
TEST(WriteBackE2E, ATemporaryLeftByAKilledDoorGoesAtTheNodesNextVisit) {
  DoorDir dir;
  dir.layOut();
  const fs::path otherNode = dir.host / "INFO$$$$.2.00000000000000aa";
  writeBytes(otherNode, "half");
  {
    DoorRun run(dir, args(dir), true, underShim(dir, dir.root / "trace", "fsync INFO$$$$* 1 0 stop"));
    run.toCastle();
    ASSERT_TRUE(run.process.waitUntilReading(kDoorWait));
    run.process.write("q");
    ASSERT_TRUE(run.process.readUntil("Press a key ...", kDoorWait));
    ASSERT_TRUE(run.process.waitUntilReading(kDoorWait));
    run.process.write(" ");
    ASSERT_TRUE(stopped(run.process.pid()));
    run.process.kill(SIGKILL);
    run.exitCode();
  }
  const auto left = namesStartingWith(dir.host, "INFO$$$$.1.");
  ASSERT_EQ(left.size(), 1u);
  DoorRun next(dir);
  leaveVisit(next);
  EXPECT_EQ(next.exitCode(), 0);
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$.1."), kNone);
  EXPECT_TRUE(fs::exists(otherNode)) << "another node's is that node's to clear";
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"),
            std::vector<std::string>{"removed " + (dir.host / left[0]).string() +
                                     ", left by a door that ended before its drop file was written back"});
}

// A door's journal left by a crash, whose record another program (VARN) wrote since: the
// next door finishes nothing over that program's record, and says so.
TEST(WriteBackE2E, AnInterruptedWriteBackOverARecordWrittenSinceLeavesTheRecord) {
  DoorDir dir;
  dir.layOut();
  const std::string players = readBytes(dir.host / "PLAYER.DAT");
  JournalEntry e;
  e.node = 1;
  e.players = (dir.host / "PLAYER.DAT").string();
  e.oldLength = static_cast<std::int64_t>(players.size());
  e.oldBytes = players.substr(0, kPlayerRecordLength);
  e.oldBytes[150] = 'o';
  e.newBytes = e.oldBytes;
  e.newBytes[150] = 'n';
  e.target = (dir.host / "INFO.1").string();
  e.temporary = (dir.host / "INFO$$$$.1.00000000000000ab").string();
  e.oldText = "not the drop file";
  e.newText = readBytes(dir.host / "INFO.1");  // the rename was made
  writeBytes(dir.door / "JOURNAL.1", encodeJournal(e));
  DoorRun run(dir);
  leaveVisit(run);
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), players);
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"),
            std::vector<std::string>{"the way out of an earlier visit on node 1 was cut short; the caller's record in "
                                     "PLAYER.DAT was written since by another program and is left as it is (INFO.1 "
                                     "holds that visit)"});
  EXPECT_EQ(readBytes(dir.door / "JOURNAL.1"), "");
}

// new-period run in another PID namespace (a container, or another machine sharing the
// directory) while a door writes back: the door's temporary is no leftover, whatever
// process ids say there, and the write-back ends whole.
TEST(WriteBackE2E, NewPeriodInAnotherPidNamespaceLeavesALiveDoorsTemporary) {
  // The fairy's kiss writes no record, so never stops at its sync: played again.
  for (int attempt = 0; attempt < 10; ++attempt) {
  DoorDir dir;
  dir.layOut();
  const Files before = filesOf(dir);
  DoorRun run(dir, args(dir), true, underShim(dir, dir.root / "trace", "fsync PLAYER.DAT 1 0 stop"));
  run.toCastle();
  run.kissToPause();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(run.process.waitUntilReading(kDoorWait));
  run.process.write(" ");
  if (!stopped(run.process.pid())) continue;
  const auto temporary = namesStartingWith(dir.host, "INFO$$$$.1.");
  ASSERT_EQ(temporary.size(), 1u);
  AdminOptions options;
  options.beforeStart = [] {
    if (::unshare(CLONE_NEWPID) != 0) _exit(97);
    const pid_t child = fork();
    if (child > 0) {
      int status = 0;
      waitpid(child, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 98);
    }
  };
  // Another door's visit file, so the kiss's entry stays to be judged.
  const AdminResult r = runAdmin({"new-period", "--visit-file", "OTHER.DAT", dir.door.string()}, options);
  ::kill(run.process.pid(), SIGCONT);
  if (r.code == 97) GTEST_SKIP() << "no new PID namespace here (unshare refused)";
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Left " + (dir.host / temporary[0]).string() + " alone"), std::string::npos) << r.out;
  EXPECT_EQ(run.exitCode(), 0);
  expectTruthfulWayOut(dir, before, filesOf(dir), run.sent(), true);
  return;
  }
  FAIL() << "no kiss wrote the record";
}

}  // namespace
}  // namespace tavrin::test
