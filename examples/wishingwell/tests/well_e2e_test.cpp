// The Wishing Well started straight by a BBS, as the packages start native doors: from
// DOOR32.SYS with the caller's socket left open at a descriptor of the BBS's choosing,
// from DOOR32.SYS in local mode on a terminal, and from DOOR.SYS with the caller on
// standard I/O. Each run's well.dat is read back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tavrin/testing/door_files.h>
#include <tavrin/testing/pty.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../well.h"

namespace {

using namespace tavrin::test;
namespace fs = std::filesystem;

constexpr int kWait = 30000;
// Must stay above 2, since a standard descriptor in DOOR32.SYS means the caller is on standard
// I/O. The tests below also have the 7 written out in the text they expect.
constexpr int kCallerFd = 7;  // where the "BBS" leaves the caller's socket

struct WellDir {
  WellDir() {
    // mkdtemp writes the name it picks over the X's, so this has to be a writable array, not a
    // pointer to the literal.
    char tmpl[] = "/tmp/wishingwell-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~WellDir() { fs::remove_all(path); }
  // The fifth line, "5", is the user number that keys Brannoc's coins in well.dat. Type "2" goes
  // with a socket or standard I/O, "0" with local mode.
  void door32(const std::string& type, const std::string& handle) const {
    writeBytes(path / "DOOR32.SYS", joinLines({type, handle, "38400", "Crossroads BBS", "5", "Brannoc Ashford",
                                               "Brannoc", "20", "30", "1", "2"}));
  }
  std::string file(const char* name) const { return fs::exists(path / name) ? readBytes(path / name) : ""; }
  PtyOptions options(bool raw) const {
    PtyOptions o;
    o.workingDirectory = path.string();
    o.raw = raw;
    o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}};
    return o;
  }
  fs::path path;
};

// The caller's end of a socket pair; the door's end goes to kCallerFd in the door.
struct SocketCaller {
  SocketCaller() {
    int sv[2];
    // Close-on-exec keeps both original descriptors out of the door. If the door inherited the
    // caller's end, closing it here would leave a copy open, and the hang-up would never reach the
    // door.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    fd = sv[0];
    doorEnd = sv[1];
  }
  ~SocketCaller() {
    hangUp();
    if (doorEnd >= 0) close(doorEnd);
  }
  // Runs in the door's process before the exec: the BBS's socket, left open at kCallerFd.
  std::function<void()> leaveOpen() const {
    // The number is copied so the callback doesn't depend on this object. dup2 leaves
    // close-on-exec off the copy it makes, which is why kCallerFd survives the exec.
    const int end = doorEnd;
    return [end] { dup2(end, kCallerFd); };
  }
  void started(const PtyProcess& door) {
    // The door has its own copy by now. With this one closed, the door's exit closes the last, and
    // readUntil sees the end instead of waiting. The -1 keeps the destructor from closing a number
    // that may have been reused.
    close(doorEnd);
    doorEnd = -1;
    pid = door.pid();
  }
  bool readUntil(const std::string& needle, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The search starts at the end of the last match, so a second "Your choice, " has to come from
    // a newly drawn screen. Text that arrived in the same chunk as that match is found without
    // another read.
    while (seen.find(needle, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // A timeout and an interrupted poll both go round again; the deadline above decides.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
    from = seen.find(needle, from) + needle.size();
    return true;
  }
  // The door sleeps waiting to read its socket: a key sent now is read, however slow the machine.
  bool doorWaits(int ms) const {
    char link[128];
    const std::string at = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(kCallerFd);
    // The link reads like "socket:[12345]" and names the socket the door must be sleeping on.
    // readlink adds no terminating zero, so the string is built from n.
    const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    const std::string socket(link, static_cast<std::size_t>(n));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (processSleepsReading(pid, socket)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void keyAfter(const std::string& text, const std::string& key) {
    ASSERT_TRUE(readUntil(text, kWait)) << seen;
    ASSERT_TRUE(doorWaits(kWait));
    ASSERT_EQ(write(fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
  }
  void hangUp() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd = -1, doorEnd = -1;
  pid_t pid = -1;
  std::string seen;
  std::size_t from = 0;
};

PtyProcess startOnSocket(const WellDir& dir, SocketCaller& caller) {
  PtyOptions o = dir.options(true);
  o.beforeStart = caller.leaveOpen();
  PtyProcess door = PtyProcess::exec(WISHINGWELL_BINARY, {"-D", "door32.sys"}, o);
  caller.started(door);
  EXPECT_TRUE(caller.readUntil("\x1b[6n", kWait));  // the terminal probe, on the socket
  write(caller.fd, "\x1b[25;1R", 8);
  return door;
}

TEST(WishingWell, AVisitOnTheCallersSocketTossesCoinsIntoTheWell) {
  WellDir dir;
  dir.door32("2", std::to_string(kCallerFd));
  writeBytes(dir.path / wishingwell::kWellFile, "9 4\r\n");  // another caller's, from another node
  SocketCaller caller;
  PtyProcess door = startOnSocket(dir, caller);
  caller.keyAfter("<More>", " ");
  caller.keyAfter("Your choice, ", "T");
  caller.keyAfter("Plink.", " ");
  caller.keyAfter("Your choice, ", "t");
  caller.keyAfter("Plink.", " ");
  caller.keyAfter("Your choice, ", "Q");
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  EXPECT_NE(caller.seen.find("Brannoc"), std::string::npos);
  // saveCoins reads the file again under the lock and adds to it, so caller 9's coins stay. The
  // map is ordered by user number, which puts 5 first.
  EXPECT_EQ(dir.file(wishingwell::kWellFile), "5 2\r\n9 4\r\n");
  // Nothing of the BBS's is written back, and the pty the door was started on saw nothing.
  EXPECT_EQ(dir.file("DOOR32.SYS"), joinLines({"2", "7", "38400", "Crossroads BBS", "5", "Brannoc Ashford", "Brannoc",
                                               "20", "30", "1", "2"}));
  EXPECT_EQ(door.transcript(), "");
  EXPECT_EQ(dir.file("TAVRIN.ERR"), "");
}

TEST(WishingWell, AHangUpOnTheSocketEndsTheDoorAtOnceWithItsCoinsSaved) {
  WellDir dir;
  dir.door32("2", std::to_string(kCallerFd));
  SocketCaller caller;
  PtyProcess door = startOnSocket(dir, caller);
  caller.keyAfter("<More>", " ");
  caller.keyAfter("Your choice, ", "T");
  ASSERT_TRUE(caller.readUntil("Plink.", kWait));
  // With the door asleep in pressAKey, the time measured is that of noticing the closed socket,
  // saving and leaving, not of work still under way.
  ASSERT_TRUE(caller.doorWaits(kWait));
  const auto hungUp = std::chrono::steady_clock::now();
  caller.hangUp();
  auto status = door.waitForExit(kWait);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - hungUp);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  RecordProperty("hang_up_to_exit_us", static_cast<int>(took.count()));
  std::printf("hang-up to exit: %.2f ms\n", static_cast<double>(took.count()) / 1000.0);
  // Loosely (a loaded machine): the way out waits for nothing, not the message's second.
  EXPECT_LT(took.count(), 750000);
  // The coin is only in memory until onWayOut runs, so this line shows that a lost carrier also
  // takes the way out with writeBack 1.
  EXPECT_EQ(dir.file(wishingwell::kWellFile), "5 1\r\n");
  EXPECT_NE(dir.file("TAVRIN.ERR").find("Carrier Lost!!, Terminating..."), std::string::npos);
}

TEST(WishingWell, LocalModeFromDoor32SysPlaysOnTheSysopsTerminal) {
  WellDir dir;
  dir.door32("0", "0");
  // The options in their slash and lower-case forms, where the other tests use -D and -N.
  PtyProcess door = PtyProcess::exec(WISHINGWELL_BINARY, {"/d", "DOOR32.SYS", "/n", "2"}, dir.options(false));
  auto keyAfter = [&door](const std::string& text, const std::string& key) {
    ASSERT_TRUE(door.readUntil(text, kWait)) << door.transcript();
    ASSERT_TRUE(door.waitUntilReading(kWait));
    door.write(key);
  };
  keyAfter("<More>", " ");
  keyAfter("choice,", "T");
  keyAfter("Plink.", " ");
  // The sysop's screen changes only where the well's count does.
  ASSERT_TRUE(door.waitUntilReading(kWait));
  door.write("q");
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  EXPECT_EQ(dir.file(wishingwell::kWellFile), "5 1\r\n");
  EXPECT_EQ(dir.file("TAVRIN.ERR"), "");  // nothing of the BBS's to write back, nothing failed
}

TEST(WishingWell, DoorSysWithTheCallerOnStandardIo) {
  WellDir dir;
  std::vector<std::string> lines = {"COM1:", "57600", "8", "3", "57600", "Y", "Y", "Y", "Y", "Elsbeth Marrow",
                                    "Anywhere", "", "", "", "10", "4", "01/05/27", "1800", "30", "GR"};
  for (int i = 21; i <= 25; ++i) lines.push_back("");
  lines.push_back("12");  // line 26: her number in the BBS's user file
  lines.resize(52, "0");
  lines[35] = "Elsbeth";
  writeBytes(dir.path / "DOOR.SYS", joinLines(lines));
  PtyProcess door = PtyProcess::exec(WISHINGWELL_BINARY, {"-D", dir.path.string() + "/DOOR.SYS"}, dir.options(true));
  ASSERT_TRUE(door.readUntil("\x1b[6n", kWait));
  door.write("\x1b[25;1R");
  auto keyAfter = [&door](const std::string& text, const std::string& key) {
    ASSERT_TRUE(door.readUntil(text, kWait)) << door.transcript();
    ASSERT_TRUE(door.waitUntilReading(kWait));
    door.write(key);
  };
  keyAfter("<More>", " ");
  keyAfter("Your choice, ", "T");
  keyAfter("Plink.", " ");
  keyAfter("Your choice, ", "Q");
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  EXPECT_NE(door.transcript().find("Elsbeth"), std::string::npos);
  EXPECT_EQ(dir.file(wishingwell::kWellFile), "12 1\r\n");
  EXPECT_EQ(dir.file("DOOR.SYS"), joinLines(lines));
  EXPECT_EQ(dir.file("TAVRIN.ERR"), "");
}

// ENiGMA½ writes telnet with handle -1 for a door on its pty; a standard descriptor as the
// handle means the same.
TEST(WishingWell, Door32SysWithNoHandleOfItsOwnTakesTheCallerOnStandardIo) {
  for (const char* handle : {"-1", "1"}) {
    SCOPED_TRACE(handle);
    WellDir dir;
    dir.door32("2", handle);
    PtyProcess door = PtyProcess::exec(WISHINGWELL_BINARY, {"-D", "DOOR32.SYS"}, dir.options(true));
    ASSERT_TRUE(door.readUntil("\x1b[6n", kWait));
    door.write("\x1b[25;1R");
    ASSERT_TRUE(door.readUntil("<More>", kWait)) << door.transcript();
    ASSERT_TRUE(door.waitUntilReading(kWait));
    door.write(" ");
    ASSERT_TRUE(door.readUntil("Your choice, ", kWait));
    ASSERT_TRUE(door.waitUntilReading(kWait));
    door.write("Q");
    auto status = door.waitForExit(kWait);
    ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  }
}

// Each kind of unusable kCallerFd gives the same line in TAVRIN.ERR; the detail on the terminal
// tells them apart.
TEST(WishingWell, AHandleThatIsNoConnectedSocketEndsStartUpSayingSo) {
  struct Case {
    const char* name;
    std::string detail;
  };
  for (const Case& c : {Case{"a pipe", "descriptor 7 is a pipe, not a socket"},
                        Case{"nothing", "descriptor 7 is not open"},
                        Case{"a listening socket", "descriptor 7 is a stream socket that is not connected"}}) {
    WellDir dir;
    dir.door32("2", std::to_string(kCallerFd));
    PtyOptions o = dir.options(true);
    const std::string kind = c.name;
    o.beforeStart = [kind] {
      if (kind == "a pipe") {
        int p[2];
        if (pipe(p) == 0) dup2(p[0], kCallerFd);
      } else if (kind == "a listening socket") {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        dup2(s, kCallerFd);
      } else {
        // Descriptor 7 may have been inherited from whatever started the tests, so it is closed
        // rather than taken to be free.
        close(kCallerFd);
      }
    };
    PtyProcess door = PtyProcess::exec(WISHINGWELL_BINARY, {"-D", "DOOR32.SYS", "-N", "2"}, o);
    auto status = door.waitForExit(kWait);
    // The door exits with 0 even when start-up fails, so only the log and the terminal text can
    // show the failure.
    ASSERT_TRUE(status && status->exitedWith(0)) << c.name;
    EXPECT_NE(dir.file("TAVRIN.ERR").find("Socket handle 7 is not a connected stream socket!!!, Terminating..."),
              std::string::npos)
        << c.name << ": " << dir.file("TAVRIN.ERR");
    EXPECT_NE(door.transcript().find(c.detail), std::string::npos) << c.name << ": " << door.transcript();
    // well() opens well.dat before it shows anything, so no file means the visit never began.
    EXPECT_FALSE(fs::exists(dir.path / wishingwell::kWellFile)) << c.name;
  }
}

TEST(WishingWell, TheWellFileIsReadWhateverItHolds) {
  // Caller 3's two lines add up, 2 + 1 = 3. "nonsense" gives no number and the count of -4 is not
  // above 0, so both are dropped. The rest comes out by user number, each line ending in CR LF
  // whatever ending it came with.
  EXPECT_EQ(wishingwell::wellText(wishingwell::parseWell("3 2\r\n1 5\r\nnonsense\r\n3 1\n-4 0\r\n")),
            "1 5\r\n3 3\r\n");
}

}  // namespace
