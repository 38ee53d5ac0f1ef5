// The terminal probe (ESC[6n) as real callers meet it: an answer that a BBS's pump passes
// on in pieces, and a caller who floods the door while it waits for the answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/door_run.h"

namespace tavrin::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

const std::string kAnswer = "\x1b[24;1R";

// The title waits for a key of the caller's: none of the answer reached it as one.
void expectTitleWaitsThenLeave(DoorRun& run) {
  ASSERT_TRUE(run.process.readUntil("<More>", kDoorWait)) << run.sent();
  ASSERT_TRUE(run.process.waitUntilReading(kDoorWait));
  (void)run.process.readFor(200);
  EXPECT_EQ(run.sent().find("Your command, "), std::string::npos) << "a byte of the answer was taken as a key";
  run.process.write(" ");
  run.awaitCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  EXPECT_EQ(run.exitCode(), 0);
}

// Split at each byte boundary, the rest well after the first second (when the door used to
// stop looking): the door gathers the whole answer, and the title waits for a real key.
TEST(ProbeE2E, AnAnswerSplitAtAnyByteIsGatheredWholeAndTheTitleWaitsForAKey) {
  for (std::size_t split = 1; split < kAnswer.size(); ++split) {
    SCOPED_TRACE("split after byte " + std::to_string(split));
    DoorDir dir;
    dir.layOut();
    DoorRun run(dir);
    ASSERT_TRUE(run.process.readUntil("\x1b[6n", kDoorWait));
    run.process.write(kAnswer.substr(0, split));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    run.process.write(kAnswer.substr(split));
    expectTitleWaitsThenLeave(run);
    EXPECT_EQ(run.sent().find("\x1b[1;24r\x1b[?6h"), run.sent().find("\x1b[6n") + 4) << "ANSI stays on";
  }
}

// A pump that passes the caller's bytes on one at a time (WWIV's standard I/O).
TEST(ProbeE2E, AnAnswerThatComesAByteAtATimeIsGatheredWhole) {
  DoorDir dir;
  dir.layOut();
  DoorRun run(dir);
  ASSERT_TRUE(run.process.readUntil("\x1b[6n", kDoorWait));
  for (char c : kAnswer) {
    run.process.write(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  expectTitleWaitsThenLeave(run);
}

long peakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// 100 MiB without an ESC while the door waits for the answer, over a socket as a telnet
// server hands a caller over: the door keeps none of it, and the title still comes.
TEST(ProbeE2E, ACallersFloodDuringTheProbeCostsTheDoorNoMemory) {
  DoorDir dir;
  dir.layOut();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  PtyOptions options;
  options.workingDirectory = dir.host.string();
  const std::string binary = PARWICK_BINARY, cp = "/CP" + dir.door.string();
  const int doorEnd = ends[1];
  PtyProcess door = PtyProcess::run(
      [=] {
        if (dup2(doorEnd, 0) < 0 || dup2(doorEnd, 1) < 0) return 126;
        execl(binary.c_str(), binary.c_str(), cp.c_str(), "/N1", static_cast<char*>(nullptr));
        return 127;
      },
      options);
  ::close(ends[1]);
  const int caller = ends[0];
  ::fcntl(caller, F_SETFL, ::fcntl(caller, F_GETFL) | O_NONBLOCK);
  std::string got;
  auto pump = [&](int ms) {
    pollfd p{caller, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buffer[8192];
    for (ssize_t n; (n = ::read(caller, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  };
  auto await = [&](const std::string& text) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
    while (got.find(text) == std::string::npos && SteadyClock::now() < end) pump(20);
    return got.find(text) != std::string::npos;
  };
  ASSERT_TRUE(await("\x1b[6n"));
  const long before = peakMemoryKiB(door.pid());
  ASSERT_GT(before, 0);

  const std::string flood(65536, 'x');
  long long sent = 0;
  const auto end = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
  while (sent < (100LL << 20) && SteadyClock::now() < end) {
    pollfd p{caller, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::send(caller, flood.data(), flood.size(), MSG_NOSIGNAL);
    if (n > 0) sent += n;
    else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pump(0);
  }
  EXPECT_EQ(sent, 100LL << 20);
  ASSERT_TRUE(await("<More>")) << "the title never came";
  EXPECT_EQ(got.find("\x1b[1;24r"), std::string::npos) << "no answer came: ANSI goes off";
  const long after = peakMemoryKiB(door.pid());
  // A door that kept the flood would have grown by 100 MiB.
  EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
  ::close(caller);
  auto status = door.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
}

}  // namespace
}  // namespace tavrin::test
