// The real door on host files that fight back: FIFOs and symbolic links where its files
// should be, a disk with no room left, two doors on one node. Each test lays out its own
// host and door directories (a tiny tmpfs where the disk must be full) and checks what the
// door leaves in them, byte by byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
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

const std::vector<std::string> kNone;

std::vector<std::string> doorArgs(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

// Standard error goes to a file of its own (not the caller's line), as a BBS logs it.
// A line no log file took is told there.
std::function<void()> standardErrorTo(const fs::path& file) {
  return [file] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  };
}

std::string unloggedNotice(const std::string& message, const fs::path& log) {
  return "parwick: " + message + " (could not be logged in " + log.string() + ")\n";
}


bool isFifo(const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }

void makeFifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p; }

// True once the process blocks in poll (its waits), as /proc tells; false when it never
// does within timeoutMs (blocked in some other call, or gone).
bool blocksInPoll(pid_t pid, int timeoutMs) {
  const auto end = Clock::now() + milliseconds(timeoutMs);
  while (Clock::now() < end) {
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(call >> number)) number = -1;  // "running", or no such process
    if (number == SYS_poll || number == SYS_ppoll) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// Time from a hang-up signal to the door's exit; the BBS sends SIGKILL a few seconds after.
void expectEndsSoonAfter(DoorRun& run, Clock::time_point sent) {
  EXPECT_EQ(run.exitCode(), 0);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
  std::printf("the door ended %lld ms after the hang-up\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, milliseconds(900)) << "the door did not end at once";
}

// ---- FIFOs in place of files ------------------------------------------------------------

enum class FifoStage { WaitingForTheVisitFile, AtTheCastle };

struct FifoCase {
  const char* label;
  const char* dir;   // "host" or "door"
  const char* name;
  FifoStage hangUpAt;
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.label; }

class FifoInPlaceOfAFile : public ::testing::TestWithParam<FifoCase> {};

// The hang-up comes while the door meets the FIFO (the visit file's wait, the error log's
// open, the drop file's rewrite): the visit ends as a lost carrier, at once, written back.
TEST_P(FifoInPlaceOfAFile, NeverHoldsTheDoorAndAHangUpEndsTheVisit) {
  const FifoCase& c = GetParam();
  DoorDir dir;
  dir.layOut();
  const fs::path fifo = (std::string(c.dir) == "host" ? dir.host : dir.door) / c.name;
  makeFifo(fifo);
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const fs::path errors = dir.root / "stderr.txt";
  DoorRun run(dir, doorArgs(dir), true, standardErrorTo(errors));
  if (c.hangUpAt == FifoStage::AtTheCastle) {
    run.toCastle();
  } else {
    // After start-up's last screen the door blocks only in the error routine's wait.
    run.answerDetection();
    ASSERT_TRUE(run.process.readUntil("\x1b[2J", kDoorWait));
    ASSERT_TRUE(blocksInPoll(run.process.pid(), kDoorWait)) << "the door never waited for the visit file";
  }
  if (HasFatalFailure()) return;
  const auto sent = Clock::now();
  ::kill(run.process.pid(), SIGHUP);
  expectEndsSoonAfter(run, sent);

  const std::vector<std::string> carrierLost{"Carrier Lost!!, Terminating..."};
  if (std::string(c.name) == "TAVRIN.ERR") {
    EXPECT_EQ(readBytes(errors), unloggedNotice(carrierLost[0], dir.door / "TAVRIN.ERR"));
  } else {
    EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), carrierLost);
    EXPECT_EQ(readBytes(errors), "");
  }
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_EQ(readPlayer(dir.host / "PLAYER.DAT", 1), dir.players[0]);
  if (std::string(c.name) != "parwick.dat") {
    EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
  }
  EXPECT_TRUE(isFifo(fifo)) << "the FIFO was replaced";
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), std::string(c.name) == "INFO$$$$.1"
                                                         ? std::vector<std::string>{"INFO$$$$.1"}
                                                         : kNone);
}

INSTANTIATE_TEST_SUITE_P(
    HostFilesE2E, FifoInPlaceOfAFile,
    ::testing::Values(FifoCase{"VisitFile", "door", "parwick.dat", FifoStage::WaitingForTheVisitFile},
                      FifoCase{"ErrorLog", "door", "TAVRIN.ERR", FifoStage::AtTheCastle},
                      FifoCase{"DropFileTemporary", "host", "INFO$$$$.1", FifoStage::AtTheCastle}),
    [](const ::testing::TestParamInfo<FifoCase>& info) { return std::string(info.param.label); });

// No signal: the FIFO is a file that cannot be had, waited for once in the game's own
// statements, and the visit ends without write-back.
TEST(HostFilesE2E, AFifoForTheVisitFileIsAnAccessError) {
  DoorDir dir;
  dir.layOut();
  makeFifo(dir.door / "parwick.dat");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  DoorRun run(dir);
  run.answerDetection();
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), dropBefore);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  EXPECT_FALSE(hasErrorLog(dir));
  EXPECT_TRUE(isFifo(dir.door / "parwick.dat"));
}

// ---- Symbolic links ---------------------------------------------------------------------

// A link farm keeps the host path short: INFO.1 names a file elsewhere, which the host
// goes on writing. The rewrite replaces that file and keeps the link, mode, owner, group.
TEST(HostFilesE2E, ASymlinkedDropFileStaysALinkAndItsFileKeepsItsModeAndOwner) {
  DoorDir dir;
  dir.layOut({.fairy = true});
  auto lines = dropLines({.fairy = true});
  lines[3] = "fairy yes";  // the rewrite spells it "FAIRY YES"
  dir.writeDrop(lines);
  const fs::path farm = dir.root / "farm", real = farm / "node1.drop";
  fs::create_directory(farm);
  fs::rename(dir.host / "INFO.1", real);
  fs::create_symlink(real, dir.host / "INFO.1");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  ASSERT_EQ(::chown(real.c_str(), 1234, 100), 0);
  const std::string dropBefore = readBytes(real);

  DoorRun run(dir);
  run.toCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  EXPECT_EQ(run.exitCode(), 0);

  ASSERT_TRUE(fs::is_symlink(dir.host / "INFO.1"));
  EXPECT_EQ(fs::read_symlink(dir.host / "INFO.1"), real);
  expectDropRewritten(dropBefore, readBytes(real), "FAIRY YES");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(namesStartingWith(farm, "INFO$$$$"), kNone);
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), kNone);
  EXPECT_FALSE(hasErrorLog(dir));
}

// INFO$$$$.1 planted as a link to PLAYER.DAT: the door never writes through it.
TEST(HostFilesE2E, APlantedTemporaryLinkIsNeverWrittenThrough) {
  DoorDir dir;
  dir.layOut();
  fs::create_symlink(dir.host / "PLAYER.DAT", dir.host / "INFO$$$$.1");
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");

  DoorRun run(dir);
  run.toCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  EXPECT_EQ(run.exitCode(), 0);

  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  ASSERT_FALSE(fs::is_symlink(dir.host / "INFO.1"));
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_EQ(fs::read_symlink(dir.host / "INFO$$$$.1"), dir.host / "PLAYER.DAT");
  EXPECT_FALSE(hasErrorLog(dir));
}

struct DanglingCase {
  const char* label;
  const char* name;  // in the door directory
  std::vector<std::string> log;
  const char* unlogged;  // the message told on standard error, or nullptr
};

void PrintTo(const DanglingCase& c, std::ostream* os) { *os << c.label; }

class LinkIntoAMissingDirectory : public ::testing::TestWithParam<DanglingCase> {};

// A missing directory on the way a link points is "path not found" (76): fatal, never
// waited for as a missing file, and logged where the sysop looks.
TEST_P(LinkIntoAMissingDirectory, IsPathNotFoundAndLogged) {
  const DanglingCase& c = GetParam();
  DoorDir dir;
  dir.layOut();
  fs::create_symlink(dir.root / "gone" / c.name, dir.door / c.name);
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const fs::path errors = dir.root / "stderr.txt";
  DoorRun run(dir, doorArgs(dir), true, standardErrorTo(errors));
  if (std::string(c.name) == "parwick.dat") {
    run.answerDetection();
  } else {
    run.toCastle();
    run.keyAfter("", "q");
    ASSERT_TRUE(run.process.readUntil("Press a key ...", kDoorWait));
    ::kill(run.process.pid(), SIGHUP);
  }
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), c.log);
  EXPECT_EQ(readBytes(errors), c.unlogged ? unloggedNotice(c.unlogged, dir.door / "TAVRIN.ERR") : "");
  if (std::string(c.name) == "parwick.dat") {
    EXPECT_EQ(readBytes(dir.host / "INFO.1"), dropBefore);
    EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  } else {
    expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  }
}

INSTANTIATE_TEST_SUITE_P(
    HostFilesE2E, LinkIntoAMissingDirectory,
    ::testing::Values(DanglingCase{"VisitFile", "parwick.dat", {"Program error #76, Terminating..."}, nullptr},
                      DanglingCase{"ErrorLog", "TAVRIN.ERR", {}, "Carrier Lost!!, Terminating..."}),
    [](const ::testing::TestParamInfo<DanglingCase>& info) { return std::string(info.param.label); });

// ---- A player file the door may only read ----------------------------------------------

// Immutable, PLAYER.DAT opens for reading only, also for root: the record loads through the
// read-only fallback, and its save is a refusal (70), waited for like a file held away.
// Once the sysop gives the file back, the write-back goes through.
TEST(HostFilesE2E, APlayerFileOnlyReadableIsWaitedForThenWritten) {
  DoorDir dir;
  dir.layOut();
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  ImmutableFile readOnly((dir.host / "PLAYER.DAT").string());
  if (!readOnly.held()) GTEST_SKIP() << "no immutable flag on this file system: a read-only player file is not tried";
  DoorRun run(dir);
  run.toCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  // Six waits of a second each: look for the first ones, then give the file back.
  bool waited = false;
  const auto giveUp = Clock::now() + std::chrono::seconds(4);
  while (!waited && Clock::now() < giveUp && run.process.running()) {
    const std::string screen = watchedScreen(dir);
    waited = screen.find("Waiting for file access #") != std::string::npos && screen.find("(70)") != std::string::npos;
  }
  readOnly.release();
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_TRUE(waited) << "the waiting line for a refused save never showed";
  EXPECT_FALSE(hasErrorLog(dir));
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_EQ(readPlayer(dir.host / "PLAYER.DAT", 1), dir.players[0]);
}

// ---- A disk with no room left -----------------------------------------------------------

// A tmpfs of a few pages on dir for the test's length, unmounted before the directories
// go. Not mounted when the test may not mount (not root, no CAP_SYS_ADMIN).
class TinyDisk {
 public:
  static constexpr std::size_t kPage = 4096;
  TinyDisk(const fs::path& dir, std::size_t pages) : dir_(dir) {
    const std::string options = "size=" + std::to_string(pages * kPage) + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TinyDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;
  bool mounted() const { return mounted_; }

  // Every free page goes to a filler file: what is left is the room in each file's last page.
  void fill() {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(kPage, 'f');
    while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
    }
    ::close(fd);
  }
  void makeRoom() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// Visit entries that match no record number, `bytes` long (at least 4).
std::string visitEntries(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; i < (bytes - 4) / 4; ++i) text += "-1\r\n";
  return text + "-" + std::string(bytes - text.size() - 3, '2') + "\r\n";
}

// What follows `before` in `after` (which must begin with it), so a failure shows only that.
std::string appendedTo(const std::string& before, const std::string& after) {
  EXPECT_EQ(after.substr(0, before.size()).size(), before.size()) << "the file got shorter";
  EXPECT_TRUE(after.compare(0, before.size(), before) == 0) << "the old part changed";
  return after.size() > before.size() ? after.substr(before.size()) : "";
}

// One byte of room in the visit file's page after the run's "-1", a few in the error log's:
// the kiss's "1" and the log line can each go out only in part. An append that cannot be
// written whole leaves nothing, so the next caller is not turned away by a joined "1-1".
TEST(HostFilesE2E, AnAppendThatDoesNotFitLeavesNothingBehind) {
  DoorDir dir;
  TinyDisk disk(dir.door, 8);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the full disk is not tried";
  dir.layOut();
  const std::string visits = visitEntries(TinyDisk::kPage - 4 - 1);
  ASSERT_EQ(visits.size(), TinyDisk::kPage - 5);
  writeBytes(dir.door / "parwick.dat", visits);
  const std::string oldLog = std::string(TinyDisk::kPage - 22, 'x') + "\r\n";
  writeBytes(dir.door / "TAVRIN.ERR", oldLog);
  disk.fill();
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const fs::path errors = dir.root / "stderr.txt";
  {
    DoorRun run(dir, doorArgs(dir), true, standardErrorTo(errors));
    run.toCastle();
    // The entry goes in before the closing text: its failure ends the visit at the kiss.
    run.keyAfter("", "k");
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(run.sent().find("You kiss the stone"), std::string::npos);
  }
  EXPECT_EQ(appendedTo(visits, readBytes(dir.door / "parwick.dat")), "-1\r\n") << "the kiss's entry went out in part";
  EXPECT_EQ(appendedTo(oldLog, readBytes(dir.door / "TAVRIN.ERR")), "") << "the log line went out in part";
  EXPECT_EQ(readBytes(errors), unloggedNotice("Program error #61, Terminating...", dir.door / "TAVRIN.ERR"));
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), dropBefore);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);

  // Room again: the same caller, who never kissed, is let in.
  disk.makeRoom();
  DoorRun again(dir);
  again.toCastle();
  again.keyAfter("", "q");
  again.keyAfter("Press a key ...", " ");
  EXPECT_EQ(again.exitCode(), 0);
  EXPECT_EQ(again.sent().find("You explore the forest"), std::string::npos);
  EXPECT_EQ(appendedTo(visits, readBytes(dir.door / "parwick.dat")), "-1\r\n-1\r\n");
}

// ---- Two doors on one node --------------------------------------------------------------

struct NodePair {
  DoorDir dir;
  std::string dropBefore;
  std::optional<DoorRun> first, second;
};

// Both doors of a node at the castle, hung up 1 ms apart: each rewrite has its own
// temporary file, so neither fails, and a host reading INFO.1 meanwhile finds it whole.
TEST(HostFilesE2E, TwoDoorsOnOneNodeNeverShareTheDropFilesTemporary) {
  constexpr int kPairs = 20, kRounds = 2;
  int torn = 0, reads = 0, failedNodes = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<NodePair>> pairs;
    for (int i = 0; i < kPairs; ++i) {
      auto p = std::make_unique<NodePair>();
      p->dir.layOut();
      p->dropBefore = readBytes(p->dir.host / "INFO.1");
      p->first.emplace(p->dir);
      p->second.emplace(p->dir);
      pairs.push_back(std::move(p));
    }
    // Walk every door through each step together, so their pauses overlap.
    std::vector<DoorRun*> doors;
    for (auto& p : pairs) {
      doors.push_back(&*p->first);
      doors.push_back(&*p->second);
    }
    for (DoorRun* d : doors) d->answerDetection();
    if (HasFatalFailure()) return;
    for (DoorRun* d : doors) d->keyAfter("<More>", " ");
    for (DoorRun* d : doors) d->awaitCastle();
    if (HasFatalFailure()) return;

    // The host reads each drop file over and over while the doors write it back.
    std::atomic<bool> done{false};
    std::atomic<int> tornReads{0}, allReads{0};
    std::thread host([&] {
      while (!done) {
        for (auto& p : pairs) {
          const std::string text = readBytes(p->dir.host / "INFO.1");
          ++allReads;
          if (splitLines(text).size() != 14 || text.size() < 2 || text.substr(text.size() - 2) != "\r\n") ++tornReads;
        }
      }
    });
    // Every door waits at its castle and the host has begun to read.
    for (DoorRun* d : doors) ASSERT_TRUE(d->process.waitUntilReading(kDoorWait));
    while (allReads == 0) std::this_thread::yield();
    for (auto& p : pairs) {
      ::kill(p->first->process.pid(), SIGHUP);
      std::this_thread::sleep_for(milliseconds(1));
      ::kill(p->second->process.pid(), SIGHUP);
    }
    for (auto& p : pairs) {
      EXPECT_EQ(p->first->exitCode(), 0);
      EXPECT_EQ(p->second->exitCode(), 0);
    }
    done = true;
    host.join();
    torn += tornReads;
    reads += allReads;

    for (auto& p : pairs) {
      const DoorDir& dir = p->dir;
      SCOPED_TRACE(dir.root.string());
      // The second door may find INFO.1 already replaced by the first and leave it alone,
      // which it notes.
      auto log = logMessages(dir.door / "TAVRIN.ERR");
      std::erase(log, "INFO.1 is no longer the drop file this visit began with (the host wrote a new one): left as it is");
      const std::vector<std::string> twoLost{"Carrier Lost!!, Terminating...", "Carrier Lost!!, Terminating..."};
      if (log != twoLost) ++failedNodes;
      EXPECT_EQ(log, twoLost);
      expectDropRewritten(p->dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
      EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), kNone);
    }
  }
  std::printf("nodes whose doors did not both end as a lost carrier: %d of %d; host reads of INFO.1 during "
              "the write-backs: %d, torn or empty: %d\n",
              failedNodes, kPairs * kRounds, reads, torn);
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tavrin::test
