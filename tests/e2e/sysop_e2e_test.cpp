// The sysop's side of the real door: `parwick-admin watch` on a terminal of its own typing
// at a headless node, keys at a local door's console, a console that vanishes, the hang-up
// key on each kind of line, and a screen that keeps up while the caller floods.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/watch_console.h"
#include "support/door_files.h"
#include "support/door_run.h"
#include "support/pty.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

const std::string kReturning = "The SysOp is Returning you to VARN!!";

PtyOptions sysopTerminal() {
  PtyOptions o;
  o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  o.unsetEnv = {"LINES", "COLUMNS", "TERMINFO", "ESCDELAY"};
  return o;
}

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
    tool.emplace(PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", dir_.door.string(), "1"}, sysopTerminal()));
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

  node.caller.write("Q");
  ASSERT_TRUE(node.callerSaw("Press a key ..."));
  ASSERT_TRUE(node.until([&] { return node.screen.contains("Press a key ..."); }));
  node.caller.write(" ");
  auto status = node.caller.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  // Left with the minutes it had: no SysOp key took any.
  const std::string minutes = splitLines(readBytes(dir.host / "INFO.1")).at(4);
  EXPECT_TRUE(minutes == "30" || minutes == "29") << minutes;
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
      PtyProcess tool = PtyProcess::exec(PARWICK_ADMIN_BINARY, args, sysopTerminal());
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
  node.caller.write("Q");
  ASSERT_TRUE(node.callerSaw("Press a key ..."));
  EXPECT_EQ(node.caller.transcript().find(kReturning), std::string::npos);
  node.caller.write(" ");
  auto status = node.caller.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
}

}  // namespace
}  // namespace tavrin::test
