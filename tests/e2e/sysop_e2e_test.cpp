// The sysop's side of the real door: `parwick-admin watch` on a terminal of its own typing
// at a headless node, keys at a local door's console, a console that vanishes, the hang-up
// key on each kind of line, and a screen that keeps up while the caller floods.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/watch_console.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "support/fd_caller.h"
#include "tavrin/testing/pty.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

const std::string kReturning = "The SysOp is Returning you to VARN!!";

// A door in driver mode on one pty (the caller) and, once it serves its node, the sysop's
// `parwick-admin watch` on a second pty, whose screen libvterm reads back.
class WatchedNode {
 public:
  explicit WatchedNode(const DoorDir& dir) : dir_(dir), caller(startDoor(dir)) {}

  // Drives both terminals until done() holds or the time is up.
  bool until(const std::function<bool()>& done, int timeoutMs = kDoorWait) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (SteadyClock::now() > deadline) return false;
      caller.readFor(5);
      if (tool) screen.feed(tool->readFor(5));
    }
    return true;
  }
  // The caller has been sent `text` after byte `from` of what it received.
  bool callerSaw(const std::string& text, std::size_t from = 0) {
    return until([&] { return caller.transcript().find(text, from) != std::string::npos; });
  }
  bool toolShows(const std::string& text) {
    return until([&] { return screen.contains(text); });
  }
  void startTool() {
    const fs::path socket = dir_.door / watchSocketName(1);
    ASSERT_TRUE(until([&] { return fs::exists(fs::symlink_status(socket)); })) << "no " << socket;
    tool.emplace(PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", dir_.door.string(), "1"}, xtermTerminal()));
  }

 private:
  const DoorDir& dir_;

 public:
  PtyProcess caller;
  std::optional<PtyProcess> tool;
  VTermScreenReader screen;
};

// Ctrl-Space is a lone NUL on the sysop's terminal. Each key the tool reads travels on its
// own, so the NUL never joins the next key: "=" is no F3, ">" no F4 and "x" is no lost key.
TEST(SysopE2E, CtrlSpaceAtTheWatcherNeverMakesTheNextKeyASysOpKey) {
  DoorDir dir;
  dir.layOut();
  WatchedNode node(dir);
  ASSERT_TRUE(answerDetection(node.caller, kDoorWait));
  node.startTool();
  ASSERT_TRUE(node.toolShows("<More>")) << node.screen.screenText();

  // At the title, Ctrl-Space then "x": the "x" passes the pause.
  node.tool->write(std::string("\0x", 2));
  ASSERT_TRUE(node.callerSaw("Your command, ")) << "the x was lost";
  ASSERT_TRUE(node.toolShows("Your command, Brannoc :")) << node.screen.screenText();

  // At the castle: Ctrl-Space before "=", ">" and "x", then before "?", which draws the
  // castle again and so shows that every key before it was read and did nothing.
  const std::size_t mark = node.caller.transcript().size();
  node.tool->write(std::string("\0=\0>\0x\0?", 8));
  ASSERT_TRUE(node.callerSaw("Your command, ", mark)) << node.caller.transcript().substr(mark);
  EXPECT_EQ(node.caller.transcript().find(kReturning), std::string::npos);
  EXPECT_TRUE(node.caller.running());

  ASSERT_TRUE(node.caller.waitUntilReading(kDoorWait));  // a key wait throws away what came before
  node.caller.write("Q");
  ASSERT_TRUE(node.callerSaw("Press a key ..."));
  ASSERT_TRUE(node.until([&] { return node.screen.contains("Press a key ..."); }));
  node.caller.write(" ");
  auto status = node.caller.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  // Left with the minutes it had: no SysOp key took any.
  expectMinutesWrittenBack(dir, 30);
  EXPECT_FALSE(hasErrorLog(dir));

  auto toolStatus = node.tool->waitForExit(kDoorWait);
  ASSERT_TRUE(toolStatus);
  EXPECT_TRUE(toolStatus->exitedWith(0));
  EXPECT_NE(node.tool->transcript().find("has ended"), std::string::npos);
}

// Stands on a node's socket as a door of watch protocol version 1 would: it sends its
// screen to the first watcher, and keeps what the watcher sends back.
class VersionOneDoor {
 public:
  explicit VersionOneDoor(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    server_ = std::thread([this] {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, kDoorWait) <= 0) return;  // no watcher came
      const int watcher = ::accept(fd_, nullptr, nullptr);
      if (watcher < 0) return;
      std::string screen = {static_cast<char>(0xFA), 1, 'S', 1, 1, 0, static_cast<char>(0xA0), 0x0F};
      screen.append(4000, ' ');
      ::send(watcher, screen.data(), screen.size(), MSG_NOSIGNAL);
      char buffer[256];
      ssize_t n;
      pollfd p{watcher, POLLIN, 0};
      while (::poll(&p, 1, kDoorWait) > 0 && (n = ::recv(watcher, buffer, sizeof buffer, 0)) > 0)
        heard.append(buffer, static_cast<std::size_t>(n));
      ::close(watcher);
    });
  }
  ~VersionOneDoor() {
    server_.join();
    ::close(fd_);
  }
  std::string heard;

 private:
  int fd_;
  std::thread server_;
};

TEST(SysopE2E, TheWatcherRefusesADoorOfAnotherVersionInOneLine) {
  DoorDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"watch", "--once", dir.door.string(), "1"},
        std::vector<std::string>{"watch", dir.door.string(), "1"}}) {
    SCOPED_TRACE(args[1]);
    fs::remove(dir.door / watchSocketName(1));
    std::string heard;
    {
      VersionOneDoor door(dir.door / watchSocketName(1));
      PtyProcess tool = PtyProcess::exec(PARWICK_ADMIN_BINARY, args, xtermTerminal());
      auto status = tool.waitForExit(kDoorWait);
      ASSERT_TRUE(status);
      EXPECT_TRUE(status->exitedWith(1));
      EXPECT_EQ(tool.transcript(),
                "parwick-admin watch: the door speaks watch protocol version 1, this tool version 2\r\n");
      heard = door.heard;
    }
    EXPECT_EQ(heard, "");  // not a byte a door of version 1 could take for a key
  }
}

TEST(SysopE2E, TheDoorRefusesAWatcherOfAnotherVersionInOneLine) {
  DoorDir dir;
  dir.layOut();
  WatchedNode node(dir);
  ASSERT_TRUE(toCastle(node.caller, "Brannoc", kDoorWait));
  const fs::path socket = dir.door / watchSocketName(1);
  ASSERT_TRUE(node.until([&] { return fs::exists(fs::symlink_status(socket)); }));

  // A watcher of version 1 sends its keys bare: Ctrl-Space and "=" would be F3 to it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string got;
  bool ended = false;
  auto take = [&] {
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) ended = true;
    return ended;
  };
  ASSERT_TRUE(node.until([&] { return take() || got.size() >= 8; }));
  ASSERT_EQ(static_cast<std::uint8_t>(got[1]), 2);  // the door speaks first, and says its version
  ASSERT_EQ(::send(fd, "\0=", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(node.until(take));
  const std::size_t line = got.find("refused: ");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(got.substr(line), "refused: the door on node 1 speaks watch protocol version 2, and the watcher does not\n");
  ::close(fd);

  // The door took nothing of it: the caller is still at the castle and leaves as usual.
  ASSERT_TRUE(node.caller.waitUntilReading(kDoorWait));  // a key wait throws away what came before
  node.caller.write("Q");
  ASSERT_TRUE(node.callerSaw("Press a key ..."));
  EXPECT_EQ(node.caller.transcript().find(kReturning), std::string::npos);
  ASSERT_TRUE(node.caller.waitUntilReading(kDoorWait));
  node.caller.write(" ");
  auto status = node.caller.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
}

// Local mode: the door's own terminal is the sysop's console (and the caller's screen),
// read back through libvterm.
class LocalDoor {
 public:
  explicit LocalDoor(DoorDir& dir, std::function<void()> beforeStart = {})
      : run(dir, {"/CP" + dir.door.string(), "/N1"}, false, std::move(beforeStart)) {}
  bool shows(const std::function<bool(const VTermScreenReader&)>& done) {
    if (done(term)) return true;
    return static_cast<bool>(run.process.readUntil(
        [&](std::string_view chunk) {
          term.feed(chunk);
          return done(term);
        },
        kDoorWait));
  }
  bool shows(const std::string& text) {
    return shows([&](const VTermScreenReader& t) { return t.contains(text); });
  }
  // The console is drawn only once the door waits: what it shows, it waits at. The
  // minutes are 30, or 29 once the clock's minute has turned since the door started.
  bool atCastle() {
    return shows("<More>") && (run.process.write(" "), true) && shows([](const VTermScreenReader& t) {
             return t.rowText(16) == "  Your command, Brannoc :" && (minutesLeft(t) == 30 || minutesLeft(t) == 29);
           });
  }
  // The minutes after "TimeLeft:" on the status row, or -1000 when the row has none.
  static int minutesLeft(const VTermScreenReader& t) {
    const std::string row = t.rowText(25);
    const std::size_t at = row.find("TimeLeft:");
    return at == std::string::npos ? -1000 : std::stoi(row.substr(at + 9));
  }

  DoorRun run;
  VTermScreenReader term;
};

// xterm with its Meta key sending Esc: Alt+K is ESC "k" and Alt+Enter ESC CR. Neither is
// the letter or the Enter it carries.
TEST(SysopE2E, AltKAndAltEnterAtALocalCastleDoNothing) {
  DoorDir dir;
  dir.layOut({.commPort = 0, .fossil = false});
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  LocalDoor door(dir);
  ASSERT_TRUE(door.atCastle()) << door.term.screenText();

  // F1 after them shows they were read, and read as nothing. F1 gives five minutes, or
  // four when the clock's minute turns meanwhile.
  const int before = LocalDoor::minutesLeft(door.term);
  door.run.process.write("\x1bk\x1b\r\x1bOP");
  ASSERT_TRUE(door.shows([&](const VTermScreenReader& t) { return LocalDoor::minutesLeft(t) >= before + 4; }))
      << door.term.screenText();
  const int raised = LocalDoor::minutesLeft(door.term);
  EXPECT_TRUE(raised == before + 5 || raised == before + 4) << door.term.rowText(25);
  EXPECT_EQ(door.term.rowText(16), "  Your command, Brannoc :");
  EXPECT_FALSE(door.term.contains("kiss the stone and")) << door.term.screenText();

  door.run.process.write("q");
  ASSERT_TRUE(door.shows("Press a key ..."));
  door.run.process.write(" ");
  EXPECT_EQ(door.run.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");  // no kiss was recorded
  expectMinutesWrittenBack(dir, raised);
}

// Nanoseconds of CPU a running process has used, from /proc/PID/schedstat; -1 when gone.
long long cpuNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return in ? ns : -1;
}

// The terminal of a local door goes away, and no SIGHUP tells the door: the session leader
// of the terminal is a wrapper that ignores it (a shell, `script`, a BBS runner), so only
// the wrapper hears the hang-up. The door finds it on its own console: end of file and
// hang-up for ever. In local mode that is the caller's carrier lost.
TEST(SysopE2E, ALocalDoorWhoseTerminalVanishesLeavesWithWriteBackAtOnce) {
  DoorDir dir;
  dir.layOut({.commPort = 0, .fossil = false});
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const fs::path pidFile = dir.root / "door.pid", usageFile = dir.root / "door.usage";

  PtyOptions options = xtermTerminal();
  options.workingDirectory = dir.host.string();
  const std::string binary = PARWICK_BINARY, cp = "/CP" + dir.door.string(), node = "/N1";
  PtyProcess wrapper = PtyProcess::run(
      [&] {
        signal(SIGHUP, SIG_IGN);
        const pid_t door = fork();
        if (door == 0) {
          signal(SIGHUP, SIG_DFL);
          execl(binary.c_str(), binary.c_str(), cp.c_str(), node.c_str(), static_cast<char*>(nullptr));
          _exit(127);
        }
        writeBytes(pidFile, std::to_string(door));
        int status = 0;
        rusage usage{};
        if (wait4(door, &status, 0, &usage) != door) return 126;
        const long long micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                                 usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
        writeBytes(usageFile, std::to_string(micros));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      },
      options);
  VTermScreenReader term;
  auto shows = [&](const std::function<bool(const VTermScreenReader&)>& done) {
    return static_cast<bool>(wrapper.readUntil(
        [&](std::string_view chunk) {
          term.feed(chunk);
          return done(term);
        },
        kDoorWait));
  };
  ASSERT_TRUE(shows([](const VTermScreenReader& t) { return t.contains("<More>"); })) << term.screenText();
  wrapper.write(" ");
  ASSERT_TRUE(shows([](const VTermScreenReader& t) { return t.rowText(16) == "  Your command, Brannoc :"; }))
      << term.screenText();
  const pid_t door = std::stoi(readBytes(pidFile));
  const long long cpuBefore = cpuNanos(door);
  ASSERT_GE(cpuBefore, 0);

  const auto lost = SteadyClock::now();
  wrapper.hangUp();
  auto status = wrapper.waitForExit(kDoorWait);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - lost).count();
  ASSERT_TRUE(status) << "the door still runs with its terminal gone, after "
                      << (cpuNanos(door) - cpuBefore) / 1e9 << " s of CPU";
  EXPECT_TRUE(status->exitedWith(0)) << status->code << " " << status->signal;
  EXPECT_LT(seconds, 2.0);
  const double cpuSeconds = (std::stoll(readBytes(usageFile)) * 1000 - cpuBefore) / 1e9;
  EXPECT_LT(cpuSeconds, 0.1);
  std::printf("terminal gone -> exit: %.3f s, %.4f s of CPU\n", seconds, cpuSeconds);

  // A lost carrier: written back, and logged as one.
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  const std::string log = readBytes(dir.door / "TAVRIN.ERR");
  EXPECT_NE(log.find("Carrier Lost!!, Terminating..."), std::string::npos) << log;
}

// ---- F4 on each kind of line the host can hand over ----------------------------------------

// The caller's terminal answers the probe; the watcher, once attached, sees the title
// wait, the caller passes it, and the watcher sees the castle menu wait. What the watcher
// is shown, the door waits at.
bool watchedToCastle(WatchClient& watcher, const DoorDir& dir, const std::function<bool(const std::string&)>& callerSaw,
                     const std::function<void(const std::string&)>& type, const std::function<void()>& pump) {
  if (!callerSaw("\x1b[6n")) return false;
  type("\x1b[25;1R");
  if (!attachWatcher(watcher, dir, pump) || !watcherShows(watcher, "<More>", pump)) return false;
  type(" ");
  return watcherShows(watcher, "Your command, Brannoc :", pump);
}

const std::string kF4 = std::string{'\0', 62};

// A socket from the host: F4 shuts the connection down, so the caller is cut off although
// the host still holds its own copy of the door's end.
TEST(SysopE2E, F4OnASocketCutsTheCallerOffWhileTheHostHoldsTheSocket) {
  DoorDir dir;
  dir.layOut();
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const int hostsCopy = ends[1];  // stays open in this process, the host, to the end
  PtyProcess door = startDoorOn(dir, ends[1], ends[1]);
  FdCaller caller(ends[0], ends[0]);
  auto saw = [&](const std::string& text) { return caller.saw(text); };
  auto type = [&](const std::string& bytes) { caller.write(bytes); };
  WatchClient watcher;
  ASSERT_TRUE(watchedToCastle(watcher, dir, saw, type, [&] { caller.pump(5); })) << watcher.reason();
  ASSERT_TRUE(caller.saw("Your command, "));

  const std::size_t mark = caller.got.size();
  ASSERT_TRUE(watcher.sendKey(kF4));
  EXPECT_TRUE(caller.endOfFile()) << "the caller is still connected";
  EXPECT_EQ(caller.got.substr(mark), "");  // no message
  EXPECT_GE(::fcntl(hostsCopy, F_GETFD), 0);
  auto status = door.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_FALSE(hasErrorLog(dir));
  ::close(ends[0]);
  ::close(ends[1]);
}

// A pty or a pipe pair from the host cannot be hung up from the door's side: F4 ends the
// visit with write-back and no message, and leaves the host's line as it was.
TEST(SysopE2E, F4OnAPtyOrAPipePairEndsTheVisitWithWriteBackAndNoMessage) {
  for (const bool onPty : {true, false}) {
    SCOPED_TRACE(onPty ? "pty" : "pipe pair");
    DoorDir dir;
    dir.layOut();
    const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
    const std::string dropBefore = readBytes(dir.host / "INFO.1");
    int toDoor[2] = {-1, -1}, fromDoor[2] = {-1, -1};
    std::optional<PtyProcess> door;
    std::optional<FdCaller> pipes;
    if (onPty) {
      door.emplace(startDoor(dir));
    } else {
      ASSERT_EQ(::pipe2(toDoor, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(fromDoor, O_CLOEXEC), 0);
      door.emplace(startDoorOn(dir, toDoor[0], fromDoor[1]));
      ::close(fromDoor[1]);
      pipes.emplace(toDoor[1], fromDoor[0]);
    }
    auto type = [&](const std::string& bytes) { onPty ? door->write(bytes) : pipes->write(bytes); };
    auto sent = [&]() -> const std::string& { return onPty ? door->transcript() : pipes->got; };
    auto pump = [&] { onPty ? (void)door->readFor(5) : (void)pipes->pump(5); };
    auto saw = [&](const std::string& text) {
      return onPty ? static_cast<bool>(door->readUntil(text, kDoorWait)) : pipes->saw(text);
    };
    WatchClient watcher;
    ASSERT_TRUE(watchedToCastle(watcher, dir, saw, type, pump)) << watcher.reason();
    const auto castle = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
    while (sent().find("Your command, ") == std::string::npos && SteadyClock::now() < castle) pump();

    const std::size_t mark = sent().size();
    ASSERT_TRUE(watcher.sendKey(kF4));
    auto status = door->waitForExit(kDoorWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0));
    if (!onPty) {
      EXPECT_TRUE(pipes->endOfFile());
    }
    EXPECT_EQ(sent().substr(mark), "");  // no message
    EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
    expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
    EXPECT_FALSE(hasErrorLog(dir));
    for (int fd : {toDoor[0], toDoor[1], fromDoor[0]})
      if (fd >= 0) ::close(fd);
  }
}

// ---- A screen that keeps up ----------------------------------------------------------------

// The minutes after "TimeLeft:" on a watcher's status row, or -1000 when it shows none.
int minutesShown(const WatchClient& watcher) {
  std::string row;
  for (int column = 1; column <= kScreenColumns; ++column)
    row.push_back(static_cast<char>(watcher.screen().at(25, column).ch));
  const std::size_t at = row.find("TimeLeft:");
  return at == std::string::npos ? -1000 : std::atoi(row.c_str() + at + 9);
}

// The caller floods the castle with keys it ignores, faster than the door can drop them
// (over a socket, as a telnet server hands callers over), so the door's key wait always
// has a key and never waits. The sysop's F1 must still show on the watcher's screen.
TEST(SysopE2E, WhileTheCallerFloodsTheWatchersTimeLeftMoves) {
  DoorDir dir;
  dir.layOut();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  PtyProcess door = startDoorOn(dir, ends[1], ends[1]);
  ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  // Room for a backlog well beyond what the door drops at the start of a key wait, so the
  // flood never runs dry (root may go past the usual cap).
  const int backlog = 16 << 20;
  if (::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUFFORCE, &backlog, sizeof backlog) != 0)
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &backlog, sizeof backlog);
  FdCaller caller(ends[0], ends[0]);
  auto pump = [&] { caller.pump(2); };
  auto saw = [&](const std::string& text) { return caller.saw(text); };
  auto type = [&](const std::string& bytes) { caller.write(bytes); };
  WatchClient watcher;
  ASSERT_TRUE(watchedToCastle(watcher, dir, saw, type, pump)) << watcher.reason();
  const int before = minutesShown(watcher);
  ASSERT_TRUE(before == 30 || before == 29) << before;

  std::atomic<bool> stop = false;
  std::atomic<long long> flooded = 0;
  std::thread flood([&] {
    const std::string keys(65536, 'x');
    const auto end = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
    while (!stop && SteadyClock::now() < end) {
      pollfd p{ends[0], POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::send(ends[0], keys.data(), keys.size(), MSG_NOSIGNAL);
      if (n > 0) flooded += n;
      else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
  });
  // Well under way: the door has been through several times what it drops at the start
  // of a key wait.
  const auto underWay = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
  while (flooded < (32LL << 20) && SteadyClock::now() < underWay) pump();
  EXPECT_GE(flooded, 32LL << 20);

  // F1 twice: a key wait begins by dropping one local key typed ahead, and with keys
  // without end the door begins one all the time; two in a row always leave one.
  const std::string f1Key{'\0', 59};
  ASSERT_TRUE(watcher.sendKey(f1Key) && watcher.sendKey(f1Key));
  const auto f1 = SteadyClock::now();
  // Generous: the door shows it within a second.
  const bool moved = watchUntil(watcher, [&] { return minutesShown(watcher) >= before + 4; }, pump, 5000);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - f1).count();
  const bool stillFlooding = !stop;
  stop = true;
  flood.join();
  EXPECT_TRUE(moved) << "TimeLeft stood at " << minutesShown(watcher) << " while the caller flooded";
  EXPECT_TRUE(stillFlooding);
  if (moved)
    std::printf("F1 during a flood of %lld MB: on the watcher's status line after %.3f s\n", flooded.load() >> 20,
                seconds);

  // The caller hangs up (the door still drops the flood's last keys first), and takes the
  // sysop's five or ten minutes back to the host (one less when the clock's minute turned).
  ::close(ends[0]);
  auto status = door.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  const int gained = minutesWrittenBack(dir) - before;
  EXPECT_TRUE(gained == 4 || gained == 5 || gained == 9 || gained == 10) << gained;
  ::close(ends[1]);
}

// Runs of blanks and line ends as one blank, so texts wrapped differently compare.
std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\r';
    if (!blank) out.push_back(c);
    else if (!out.empty() && out.back() != ' ') out.push_back(' ');
  }
  return out;
}

TEST(SysopE2E, TheDocsSayWhatF4DoesOnAPtyOrAPipe) {
  const std::string said =
      "On a pty or a pipe the door cannot hang up the host's line: F4 ends the visit with write-back and no message.";
  PtyProcess help = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", "--help"}, xtermTerminal());
  ASSERT_TRUE(help.waitForExit(kDoorWait));
  const fs::path source = PARWICK_SOURCE_DIR;
  for (const auto& [name, text] : {std::pair{std::string("README.md"), readBytes(source / "README.md")},
                                   std::pair{std::string("parwick(1)"), readBytes(source / "man/parwick.1")},
                                   std::pair{std::string("watch --help"), help.transcript()}})
    EXPECT_NE(oneLine(text).find(said), std::string::npos) << name;
}

}  // namespace
}  // namespace tavrin::test
