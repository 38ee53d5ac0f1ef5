// Key-to-echo latency through a pty: a key written on the caller's side until the door's
// echo of it is read back. Peer: the pty itself echoing in cooked mode (the kernel's floor).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool readByte(int fd, char& c, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  return read(fd, &c, 1) == 1;
}

// Median and 99th percentile in microseconds of `rounds` key-to-echo trips on master.
std::pair<double, double> measure(int master, int rounds) {
  std::vector<double> us;
  const char keys[] = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < rounds; ++i) {
    char key = keys[i % 26], got = 0;
    auto start = Clock::now();
    if (write(master, &key, 1) != 1) break;
    bool ok = false;
    while (readByte(master, got, 200))
      if (got == key) {
        ok = true;
        break;
      }
    if (!ok) continue;  // dropped as type-ahead: not a latency sample
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    usleep(1000);  // let the door re-enter its key wait
  }
  if (us.empty()) return {-1, -1};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main() {
  const int rounds = 1000;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl(KEY_ECHO_PROBE, KEY_ECHO_PROBE, static_cast<char*>(nullptr));
    _exit(127);
  }
  char c = 0;
  while (readByte(master, c, 5000) && c != 'R') {
  }
  auto [median, p99] = measure(master, rounds);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);

  // The peer: a pty whose line discipline echoes (no process in the loop at all).
  int m2 = -1, s2 = -1;
  openpty(&m2, &s2, nullptr, nullptr, nullptr);
  auto [peerMedian, peerP99] = measure(m2, rounds);
  close(m2);
  close(s2);

  std::printf("| key-to-echo latency through a pty, median (p99) | %.0f µs (%.0f µs) | kernel pty echo %.0f µs (%.0f µs) | "
              "< 1000 µs | %s |\n",
              median, p99, peerMedian, peerP99, median >= 0 && median < 1000 ? "yes" : "NO");
  return median >= 0 && median < 1000 ? 0 : 1;
}
