// The sysop's screen during a long send: a kit door sends a long file to a caller who takes
// nothing (or little) of it; the screen a watcher is served moves with the send, not only
// at the next key wait.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>

#include "support/door_run.h"
#include "support/serial_stand_in.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

constexpr const char* kF4 = "\x1bOS";

std::string longFile() {
  std::string text;
  char line[96];
  for (int n = 1; n <= 2500; ++n) {
    std::snprintf(line, sizeof line, "Line %05d of the long file, sent to a caller who stopped reading.\r\n", n);
    text += line;
  }
  return text;  // about 170 KB
}

TEST(LongSendE2E, TheWatchersScreenMovesWhileASendIsStalled) {
  DoorDir dir;
  dir.layOut();  // driver mode: the caller on a socket with small buffers
  writeBytes(dir.door / "LONG.BBS", longFile());
  int sv[2];
  const std::string socketName = smallBufferSocketPair(sv);
  ASSERT_FALSE(socketName.empty());
  PtyOptions o;
  o.workingDirectory = dir.host.string();
  o.raw = true;
  o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  const int doorSide = sv[0];
  o.beforeStart = [doorSide] {
    dup2(doorSide, 0);
    dup2(doorSide, 1);
  };
  PtyProcess door = PtyProcess::exec(LONG_SEND_DOOR, {"/CP" + dir.door.string(), "/N1"}, o);
  ::close(sv[0]);
  std::string received;
  bool reading = true;
  door.serveAlongside(sv[1], [&] {
    char buffer[4096];
    const ssize_t n = reading ? ::read(sv[1], buffer, sizeof buffer) : 0;
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(door.waitFor([&] { return received.find("\x1b[6n") != std::string::npos; }, kDoorWait));
  reading = false;  // the caller answers, then takes nothing more
  ASSERT_EQ(::write(sv[1], "\x1b[1;1R", 6), 6);
  ASSERT_TRUE(waitOnProcess(door, [&] { return processSleepsWriting(door.pid(), socketName); }, kDoorWait));
  PtyOptions w = o;
  w.beforeStart = nullptr;
  PtyProcess watch = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", dir.door.string(), "1"}, w);
  // The watcher's terminal, and the last line of the file it shows now.
  VTermScreenReader screen(25, 80);
  std::size_t fed = 0;
  auto lastShown = [&] {
    screen.feed(std::string_view(watch.transcript()).substr(fed));
    fed = watch.transcript().size();
    int last = 0;
    static const std::regex line("Line ([0-9]{5}) of");
    const std::string seen = screen.screenText();
    for (std::sregex_iterator i(seen.begin(), seen.end(), line), end; i != end; ++i) last = std::max(last, std::stoi((*i)[1]));
    return last;
  };
  // The file's lines, shown while the door still waits to send them.
  ASSERT_TRUE(watch.readUntil([&](std::string_view) { return lastShown() > 0; }, kDoorWait)) << watch.transcript();
  EXPECT_TRUE(processSleepsWriting(door.pid(), socketName));
  const int first = lastShown();
  // The caller takes a little more: the send goes on, and so does the watcher's screen.
  char buffer[4096];
  std::size_t taken = 0;
  while (taken < 32768) {
    ASSERT_TRUE(waitOnProcess(door, [&] { return processSleepsWriting(door.pid(), socketName); }, kDoorWait));
    const ssize_t n = ::read(sv[1], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    taken += static_cast<std::size_t>(n);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(watch.readUntil([&](std::string_view) { return lastShown() > first; }, kDoorWait)) << watch.transcript();
  EXPECT_TRUE(processSleepsWriting(door.pid(), socketName));
  EXPECT_EQ(received.find("Press a key"), std::string::npos);
  watch.write(kF4);
  const auto status = door.waitForExit(kDoorWait);
  ASSERT_TRUE(status && status->exited());
  ::close(sv[1]);
}

}  // namespace
}  // namespace tavrin::test
