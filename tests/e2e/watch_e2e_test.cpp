// A headless door watched from outside: the real door binary in driver mode on a
// pseudo-terminal (the pty is the caller), a watcher attached through its node socket.
// These take real seconds: the banner and the terminal detection pause for them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/watch_console.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "tavrin/testing/fakes.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWait = kDoorWait;
const std::string kF1 = std::string{'\0', 59};

PtyOptions callerTerminal(const DoorDir& dir) {
  PtyOptions o = xtermTerminal();
  o.workingDirectory = dir.host.string();
  o.raw = true;
  return o;
}

// The minutes after "TimeLeft:" on the status row, or -1000 when the row has none.
int statusMinutes(const ScreenImage& screen) {
  const std::string row = rowText(screen, 25);
  const std::size_t at = row.find("TimeLeft:");
  if (at == std::string::npos) return -1000;
  return std::stoi(row.substr(at + 9));
}

// What `parwick-admin watch --once` prints for the node.
std::string adminWatchOnce(const std::string& doorDir, int node) {
  const std::string command = std::string(PARWICK_ADMIN_BINARY) + " watch --once '" + doorDir + "' " +
                              std::to_string(node) + " </dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  return out;
}

class WatchedDoor {
 public:
  explicit WatchedDoor(const DoorDir& dir)
      : dir_(dir),
        caller(PtyProcess::exec(PARWICK_BINARY, {"/CP" + dir.door.string(), "/N1"}, callerTerminal(dir))) {}

  fs::path socketPath() const { return dir_.door / watchSocketName(1); }

  // The door asks the caller's terminal where its cursor is; the caller answers.
  void answerDetection() {
    ASSERT_TRUE(caller.readUntil("\x1b[6n", kWait));
    caller.write("\x1b[25;1R");
  }
  // A key for the caller once the door waits to read one.
  void callerKeyAfter(const std::string& text, const std::string& key) {
    ASSERT_TRUE(keyAfter(caller, text, key, kWait)) << "the caller never saw " << text;
  }
  // Attaches once the door serves its socket (it does from the drop file on).
  WatchClient::Attach attach() {
    WatchClient::Attach result = WatchClient::Attach::NoDoor;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (std::chrono::steady_clock::now() < deadline) {
      result = watcher.attach(dir_.door.string(), 1, kWait);
      if (result != WatchClient::Attach::NoDoor) break;
      caller.readFor(50);
    }
    return result;
  }
  // Follows the watcher's screen (draining the caller's side meanwhile) until done.
  bool watchUntil(const std::function<bool(const ScreenImage&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (std::chrono::steady_clock::now() < deadline) {
      watcher.receive();
      if (done(watcher.screen())) return true;
      if (!watcher.connected()) return false;
      pollfd p{watcher.fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      caller.readFor(1);
    }
    return false;
  }
  int exitCode() {
    auto status = caller.waitForExit(kWait);
    return status && status->exited() ? status->code : -1;
  }

 private:
  const DoorDir& dir_;

 public:
  PtyProcess caller;
  WatchClient watcher;
};

bool showsCastle(const ScreenImage& screen) {
  return rowText(screen, 1).starts_with("  The Parwick Stone - The Castle ") &&
         rowText(screen, 16).starts_with("  Your command, Brannoc : ") && statusMinutes(screen) > -1000;
}

TEST(WatchE2E, WatcherSeesTheCastleAndItsF1RaisesTheTimeLeft) {
  DoorDir dir;
  dir.layOut();  // driver mode: FOSSIL on line 12, the caller on standard I/O; 30 minutes
  WatchedDoor door(dir);
  door.answerDetection();
  ASSERT_EQ(door.attach(), WatchClient::Attach::Attached) << door.watcher.reason();
  EXPECT_EQ(fs::status(door.socketPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  door.callerKeyAfter("<More>", " ");
  ASSERT_TRUE(door.watchUntil(showsCastle)) << rowText(door.watcher.screen(), 1);
  const ScreenImage& screen = door.watcher.screen();
  EXPECT_EQ(rowText(screen, 2).substr(0, 79),
            "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
  // The status line: the caller's long name, the door's name and version, the minutes.
  const std::string status = rowText(screen, 25);
  EXPECT_EQ(status.substr(0, 16), " Brannoc of Varn");
  EXPECT_EQ(status.substr(29, 23), "The Parwick Stone  v1.0");
  EXPECT_EQ(status.substr(66, 9), "TimeLeft:");
  EXPECT_EQ(screen.at(25, 1).attr, 0x2F);  // white on green
  const int before = statusMinutes(screen);
  EXPECT_TRUE(before == 30 || before == 29) << status;

  ASSERT_TRUE(door.watcher.sendKey(kF1));
  ASSERT_TRUE(door.watchUntil([before](const ScreenImage& s) { return statusMinutes(s) >= before + 4; }))
      << rowText(door.watcher.screen(), 25);
  const int raised = statusMinutes(door.watcher.screen());
  EXPECT_TRUE(raised == before + 5 || raised == before + 4) << raised;  // a minute may pass meanwhile

  door.caller.write("Q");
  door.callerKeyAfter("Press a key ...", " ");
  EXPECT_EQ(door.exitCode(), 0);
  expectMinutesWrittenBack(dir, raised);

  // The way out removes the socket; the watcher sees the door hang up.
  EXPECT_FALSE(fs::exists(fs::symlink_status(door.socketPath())));
  EXPECT_FALSE(door.watchUntil([](const ScreenImage&) { return false; }));
  EXPECT_FALSE(door.watcher.connected());
}

TEST(WatchE2E, AStaleSocketIsReplacedByTheNextDoor) {
  DoorDir dir;
  dir.layOut();
  leaveStaleSocket(dir.door / watchSocketName(1));
  {
    WatchClient nobody;
    EXPECT_EQ(nobody.attach(dir.door.string(), 1, 1000), WatchClient::Attach::NoDoor);
  }
  WatchedDoor door(dir);
  door.answerDetection();
  ASSERT_EQ(door.attach(), WatchClient::Attach::Attached) << door.watcher.reason();
  EXPECT_TRUE(fs::is_socket(door.socketPath()));
  door.callerKeyAfter("<More>", " ");
  ASSERT_TRUE(door.watchUntil(showsCastle)) << rowText(door.watcher.screen(), 1);
  // The sysop's tool, once the first watcher has gone, prints the same screen.
  door.watcher.close();
  const std::string screen = adminWatchOnce(dir.door.string(), 1);
  EXPECT_TRUE(screen.starts_with("  The Parwick Stone - The Castle\n")) << screen;
  EXPECT_NE(screen.find("TimeLeft:"), std::string::npos) << screen;
  door.caller.write("q");
  door.callerKeyAfter("Press a key ...", " ");
  EXPECT_EQ(door.exitCode(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(door.socketPath())));
}

}  // namespace
}  // namespace tavrin::test
