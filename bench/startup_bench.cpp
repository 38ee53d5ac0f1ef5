// Start-up of the real door to the castle screen, and the peak memory of a running door.
// A caller in driver mode on a pty answers the terminal probe at once; the one-second
// banner pause is taken off the figure. Prints rows of scripts/bench's table.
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

long peakRssKiB(const PtyProcess& door) {
  std::ifstream status("/proc/" + std::to_string(door.pid()) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> startup, toCastle;
  long peak = 0;
  for (int i = 0; i < 7; ++i) {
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
    if (ok) {
      using ms = std::chrono::duration<double, std::milli>;
      startup.push_back(ms(titled - t0).count() - 1000.0);
      toCastle.push_back(ms(titled - t0).count() - 1000.0 + ms(castled - keyed).count());
      peak = std::max(peak, peakRssKiB(d));
    }
    if (!ok) {
      std::printf("| start-up beyond the 1 s banner pause | failed | - | < 20 ms | NO |\n");
      return 0;
    }
  }
  const double title = median(startup), castle = median(toCastle);
  std::printf("| start-up to the title beyond the 1 s banner pause, median of 7 | %.1f ms | to the castle %.1f ms | "
              "< 20 ms | %s |\n",
              title, castle, title < 20 ? "yes" : "NO");
  std::printf("| peak RSS of a door at the castle (VmHWM) | %.2f MiB | - | < 8 MiB | %s |\n", peak / 1024.0,
              peak / 1024.0 < 8 ? "yes" : "NO");
  return 0;
}
