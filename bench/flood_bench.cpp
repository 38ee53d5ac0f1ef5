// The door's cost per key while a caller floods it: the real door in driver mode on a
// socket (as a telnet server hands callers over), at the castle, sent keys it ignores
// faster than it can drop them, so its key wait always has a key and never waits. Door CPU
// (from /proc/PID/schedstat) per key, alone and with a watcher attached that presses F1
// every 50 ms, so the screen it is shown keeps changing; and how often the watcher's
// screen moved. Rounds alone and watched alternate, so a change in the
// machine's load falls on both alike.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/keys.h"
#include "platform/watch_console.h"
#include "support/door_drive.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::test::PtyProcess;

constexpr int kWait = 5000;
constexpr long long kKeysPerRound = 64LL << 20;
constexpr int kRounds = 4;  // of each kind

long long cpuNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

// The door started with one end of a socket pair as its standard input and output.
struct SocketDoor {
  explicit SocketDoor(const tavrin::test::DoorDir& dir) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    // Room for a backlog far beyond what a key wait drops at its start.
    const int backlog = 64 << 20;
    if (setsockopt(ends[0], SOL_SOCKET, SO_SNDBUFFORCE, &backlog, sizeof backlog) != 0)
      setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &backlog, sizeof backlog);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    const std::string binary = PARWICK_BINARY, cp = "/CP" + dir.door.string(), node = "/N1";
    tavrin::test::PtyOptions options;
    options.workingDirectory = dir.host.string();
    const int door = ends[1];
    process.emplace(PtyProcess::run(
        [=] {
          dup2(door, 0);
          dup2(door, 1);
          execl(binary.c_str(), binary.c_str(), cp.c_str(), node.c_str(), static_cast<char*>(nullptr));
          return 127;
        },
        options));
  }
  ~SocketDoor() {
    close(ends[0]);
    if (process) process->waitForExit(kWait);
    close(ends[1]);
  }
  // What the door sent lately; false once it closed its end.
  bool drain(std::string* into = nullptr) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(ends[0], buffer, sizeof buffer);
      if (n > 0 && into) into->append(buffer, static_cast<std::size_t>(n));
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
  }
  bool awaitText(const std::string& text) {
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(kWait);
    while (got.find(text) == std::string::npos) {
      if (Clock::now() > end) return false;
      pollfd p{ends[0], POLLIN, 0};
      poll(&p, 1, 20);
      if (!drain(&got)) return false;
    }
    return true;
  }
  void send(const std::string& bytes) { (void)write(ends[0], bytes.data(), bytes.size()); }

  int ends[2] = {-1, -1};
  std::optional<PtyProcess> process;
};

bool watcherShows(tavrin::WatchClient& watcher, const std::string& text, SocketDoor& door) {
  const auto end = Clock::now() + std::chrono::milliseconds(kWait);
  for (;;) {
    for (int row = 1; row <= tavrin::kScreenRows; ++row) {
      std::string line;
      for (int column = 1; column <= tavrin::kScreenColumns; ++column)
        line.push_back(static_cast<char>(watcher.screen().at(row, column).ch));
      if (line.find(text) != std::string::npos) return true;
    }
    if (Clock::now() > end || !watcher.connected()) return false;
    pollfd p{watcher.fd(), POLLIN, 0};
    poll(&p, 1, 20);
    watcher.receive();
    door.drain();
  }
}

struct Round {
  double nanosPerKey = 0;
  double seconds = 0;
  int screens = 0;  // the watcher's screen moved
};

// Floods kKeysPerRound ignored keys at the castle; with a watcher, it presses F1.
Round flood(SocketDoor& door, pid_t pid, tavrin::WatchClient* watcher) {
  const std::string keys(65536, 'x');
  Round round;
  const long long cpu0 = cpuNanos(pid);
  const auto start = Clock::now();
  auto nextKey = start;
  for (long long sent = 0; sent < kKeysPerRound;) {
    pollfd p[2] = {{door.ends[0], POLLOUT | POLLIN, 0}, {watcher ? watcher->fd() : -1, POLLIN, 0}};
    poll(p, 2, 50);
    if (p[0].revents & POLLOUT) {
      const ssize_t n = write(door.ends[0], keys.data(), keys.size());
      if (n > 0) sent += n;
    }
    door.drain();
    if (watcher && watcher->receive()) ++round.screens;
    if (watcher && Clock::now() >= nextKey) {
      watcher->sendKey(std::string{'\0', static_cast<char>(tavrin::kScanF1)});
      nextKey += std::chrono::milliseconds(50);
    }
  }
  // Until the door has read the whole backlog.
  for (int queued = 1; ioctl(door.ends[0], SIOCOUTQ, &queued) == 0 && queued > 0;) {
    pollfd p{watcher ? watcher->fd() : -1, POLLIN, 0};
    poll(&p, 1, 5);
    door.drain();
    if (watcher && watcher->receive()) ++round.screens;
  }
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  round.nanosPerKey = static_cast<double>(cpuNanos(pid) - cpu0) / static_cast<double>(kKeysPerRound);
  return round;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
  tavrin::test::DoorDir dir;
  dir.layOut();
  std::vector<double> alone, watched;
  double screensPerSecond = 0;
  bool ready = false;
  {
    SocketDoor door(dir);
    const pid_t pid = door.process ? door.process->pid() : -1;  // the pty's child execs the door
    tavrin::WatchClient watcher;
    ready = door.awaitText("\x1b[6n");
    door.send("\x1b[25;1R");
    for (auto end = Clock::now() + std::chrono::milliseconds(kWait); ready && Clock::now() < end;) {
      const auto result = watcher.attach(dir.door.string(), 1, kWait);
      if (result == tavrin::WatchClient::Attach::Attached) break;
      ready = result == tavrin::WatchClient::Attach::NoDoor;
      door.drain();
    }
    ready = ready && watcherShows(watcher, "<More>", door);
    door.send(" ");
    ready = ready && watcherShows(watcher, "Your command, Brannoc :", door);
    int screens = 0;
    double seconds = 0;
    for (int i = 0; ready && i < kRounds; ++i) {
      alone.push_back(flood(door, pid, nullptr).nanosPerKey);
      const Round r = flood(door, pid, &watcher);
      watched.push_back(r.nanosPerKey);
      screens += r.screens;
      seconds += r.seconds;
      ready = watcher.connected();
    }
    screensPerSecond = seconds > 0 ? screens / seconds : 0;
  }
  if (!ready || alone.empty()) {
    std::printf("| door CPU per key of a caller's flood | failed | - | - | within 10 %% of none | NO |\n");
    return 1;
  }
  const double none = median(alone), with = median(watched);
  const double over = 100.0 * (with - none) / none;
  std::printf("| door CPU per key while a caller floods the castle, a watcher pressing F1 every 50 ms"
              " (its screen moved %.1f times a second), median of %d rounds of %lld M keys"
              " | %.2f ns, %+.1f %% | no watcher %.2f ns | - | within 10 %% of none | %s |\n",
              screensPerSecond, kRounds, kKeysPerRound >> 20, with, over, none, over <= 10.0 ? "yes" : "NO");
  return 0;
}
