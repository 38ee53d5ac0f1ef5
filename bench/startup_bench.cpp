// Start-up of the real door, from the exec to the castle's prompt with the one-second banner
// pause taken off: the fork of a door on a new pty to the read of its title's "<More>" (a
// caller in driver mode answering the terminal probe at once), from there to the door's wait
// for the key (watched without pause in /proc: a key typed before that wait is dropped), and
// from the key to the castle's prompt; with the door's CPU over all of it (schedstat at the
// castle). Beside it, in the same rounds: the floor, /bin/echo on a new pty, from the fork to
// the read of what it prints. The peak memory of a running door is idle_wait_bench's. Prints
// rows of scripts/bench's table.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/door_drive.h"

using Clock = std::chrono::steady_clock;
using tavrin::test::PtyProcess;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e6;
}

// Until the door sleeps waiting to read its terminal, looked at without a pause between.
bool spinUntilReading(PtyProcess& d, int timeoutMs) {
  char slave[128];
  if (ptsname_r(d.masterFd(), slave, sizeof slave) != 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!tavrin::test::processSleepsReading(d.pid(), slave))
    if (Clock::now() > deadline) return false;
  return true;
}

}  // namespace

int main() {
  using ms = std::chrono::duration<double, std::milli>;
  constexpr double kPause = 1000.0;
  std::vector<double> title, toWait, toCastle, total, cpu, echo;
  for (int i = 0; i < 9; ++i) {
    {
      const auto t0 = Clock::now();
      PtyProcess e = PtyProcess::exec("/bin/echo", {"started"});
      if (e.readUntil("started", 10000)) echo.push_back(ms(Clock::now() - t0).count());
    }
    tavrin::test::DoorDir dir;
    dir.layOut();
    const auto t0 = Clock::now();
    PtyProcess d = tavrin::test::startDoor(dir);
    bool ok = tavrin::test::answerDetection(d, 10000) && d.readUntil("<More>", 10000);
    const auto titled = Clock::now();
    ok = ok && spinUntilReading(d, 10000);
    const auto keyed = Clock::now();
    d.write(" ");
    ok = ok && tavrin::test::awaitCastle(d, "Brannoc", 10000);
    const auto castled = Clock::now();
    if (!ok) {
      std::printf("| start-up: exec to the castle less the banner pause | failed | - | - | < 4.0 ms | NO |\n");
      return 0;
    }
    cpu.push_back(cpuMs(d.pid()));
    title.push_back(ms(titled - t0).count() - kPause);
    toWait.push_back(ms(keyed - titled).count());
    toCastle.push_back(ms(castled - keyed).count());
    total.push_back(ms(castled - t0).count() - kPause);
  }
  const double all = median(total);
  std::printf("| start-up: fork of the door on a pty to its castle's prompt, less the 1 s banner pause, median of"
              " %zu (of it: to the read of the title's \"<More>\" %.1f ms, on to the wait for its key %.2f ms, key"
              " to the castle %.2f ms; the door's CPU %.2f ms) | %.1f ms | /bin/echo, fork to the read of its"
              " output, %.1f ms | issue's peer: 2.7 ms to its first screen | < 4.0 ms (1.5 x the peer) | %s |\n",
              total.size(), median(title), median(toWait), median(toCastle), median(cpu), all, median(echo),
              all < 4.0 ? "yes" : "NO");
  return 0;
}
