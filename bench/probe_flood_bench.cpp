// A caller who floods the door while it waits for the terminal's answer to ESC[6n: the
// real door in driver mode on a socket (as a telnet server hands callers over), sent bytes
// without an ESC from the probe on, without end, as fast as the door takes them. The time
// from the probe to the title, which must come at the probe's three seconds whatever
// arrives, and the door's peak memory (VmHWM), which must not grow with what it is sent.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/door_drive.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::test::PtyProcess;

constexpr int kWaitMs = 20000;
constexpr int kRounds = 3;

long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Round {
  double secondsToTitle = -1;
  long peak = -1;
  long long flooded = 0;
};

Round floodOnce(const tavrin::test::DoorDir& dir) {
  int ends[2];
  Round round;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return round;
  tavrin::test::PtyOptions options;
  options.workingDirectory = dir.host.string();
  const std::string binary = PARWICK_BINARY, cp = "/CP" + dir.door.string();
  const int door = ends[1];
  PtyProcess process = PtyProcess::run(
      [=] {
        dup2(door, 0);
        dup2(door, 1);
        execl(binary.c_str(), binary.c_str(), cp.c_str(), "/N1", static_cast<char*>(nullptr));
        return 127;
      },
      options);
  close(ends[1]);
  const int caller = ends[0];
  fcntl(caller, F_SETFL, fcntl(caller, F_GETFL) | O_NONBLOCK);
  std::string got;
  const std::string flood(65536, 'x');
  bool flooding = false;
  Clock::time_point asked;
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < end) {
    pollfd p{caller, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0};
    poll(&p, 1, 20);
    char buffer[8192];
    for (ssize_t n; (n = read(caller, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    if (!flooding && got.find("\x1b[6n") != std::string::npos) {
      flooding = true;
      asked = Clock::now();
    }
    if (flooding && got.find("<More>") != std::string::npos) {
      round.secondsToTitle = std::chrono::duration<double>(Clock::now() - asked).count();
      break;
    }
    if (flooding && (p.revents & POLLOUT)) {
      const ssize_t n = send(caller, flood.data(), flood.size(), MSG_NOSIGNAL);
      if (n > 0) round.flooded += n;
    }
  }
  round.peak = peakKiB(process.pid());
  close(caller);
  process.waitForExit(kWaitMs);
  return round;
}

}  // namespace

int main() {
  tavrin::test::DoorDir dir;
  dir.layOut();
  std::vector<double> seconds;
  long peak = 0;
  long long flooded = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Round r = floodOnce(dir);
    if (r.secondsToTitle < 0 || r.peak < 0) {
      std::printf("| probe under a caller's flood: title reached, door's peak memory | failed | - | - | "
                  "title by 3.2 s, under 4 MiB | NO |\n");
      return 1;
    }
    seconds.push_back(r.secondsToTitle);
    peak = std::max(peak, r.peak);
    flooded = std::max(flooded, r.flooded);
  }
  std::sort(seconds.begin(), seconds.end());
  const double worst = seconds.back();
  const bool met = worst <= 3.2 && peak < 4 * 1024;
  std::printf("| probe under a caller's flood without ESC (socket, up to %.0f MiB sent), %d rounds: time from "
              "ESC[6n to the title, worst; door's peak memory (VmHWM) | %.2f s, %.2f MiB | - | - | title by 3.2 s "
              "(the probe's 3 s), under 4 MiB | %s |\n",
              static_cast<double>(flooded) / (1 << 20), kRounds, worst, static_cast<double>(peak) / 1024.0,
              met ? "yes" : "NO");
  return 0;
}
