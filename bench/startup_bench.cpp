// Start-up of the real door: from the fork of a door on a new pty to the read of its title's
// "<More>", the one-second banner pause taken off, a caller in driver mode answering the
// terminal probe at once; and on from the key at "<More>" to the castle's prompt. Beside it,
// in the same rounds: the floor, /bin/echo on a new pty, from the fork to the read of what it
// prints. The peak memory of a running door is idle_wait_bench's. Prints rows of
// scripts/bench's table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main() {
  using ms = std::chrono::duration<double, std::milli>;
  std::vector<double> startup, toCastle, echo;
  for (int i = 0; i < 7; ++i) {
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
    // The key goes in once the door waits to read it; that wait is not counted.
    ok = ok && d.waitUntilReading(10000);
    const auto keyed = Clock::now();
    d.write(" ");
    ok = ok && tavrin::test::awaitCastle(d, "Brannoc", 10000);
    const auto castled = Clock::now();
    if (!ok) {
      std::printf("| start-up beyond the 1 s banner pause | failed | - | - | < 20 ms | NO |\n");
      return 0;
    }
    startup.push_back(ms(titled - t0).count() - 1000.0);
    toCastle.push_back(ms(castled - keyed).count());
  }
  const double title = median(startup), castle = median(toCastle);
  std::printf("| start-up: fork of the door on a pty to the read of its title's \"<More>\", less the 1 s banner"
              " pause, median of 7 (then the key at \"<More>\" to the castle's prompt) | %.1f ms (%.1f ms) |"
              " /bin/echo, fork to the read of its output, %.1f ms | - | < 20 ms | %s |\n",
              title, castle, median(echo), title < 20 ? "yes" : "NO");
  return 0;
}
