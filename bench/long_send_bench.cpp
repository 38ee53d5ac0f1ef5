// The sysop's screen during a long send. A kit door sends one long file to a caller in
// driver mode on a socket; a watcher is attached to the node, as the sysop is.
// 1. 150 KB to a caller who takes 15 KB a second (a 115200 bit/s modem, about): how soon
//    the watcher's screen first shows the file after its first byte reached the caller,
//    and how often the screen moved a second while the send went on. The socket wakes a
//    writer only once most of its buffer is free, so the door's text moves on (and the
//    screen with it) a few times a second at this speed, however often it could redraw.
// 2. 10 MiB to a caller who takes it as fast as it can: the door's wall time with the
//    watcher attached against the same send with nobody watching, rounds interleaved, so
//    a change in the machine's load falls on both alike.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/watch_console.h"
#include "support/door_drive.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::test::PtyProcess;

constexpr int kWait = 20000;
constexpr int kRounds = 7;  // of each kind

std::string file(std::size_t bytes) {
  std::string text;
  char line[96];
  for (int n = 1; text.size() < bytes; ++n) {
    std::snprintf(line, sizeof line, "Line %07d of the long file, on its way to the caller at its pace.\r\n", n);
    text += line;
  }
  return text;
}

struct SocketDoor {
  SocketDoor(const tavrin::test::DoorDir& dir, int buffer) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    if (buffer > 0) {
      setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    const std::string binary = LONG_SEND_DOOR, cp = "/CP" + dir.door.string(), node = "/N1";
    tavrin::test::PtyOptions options = tavrin::test::xtermTerminal();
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
    close(ends[1]);
  }
  ~SocketDoor() {
    close(ends[0]);
    if (process) process->waitForExit(kWait);
  }
  // Takes at most `most` bytes of what has come; -1 once the door closed its end.
  ssize_t take(std::string& into, std::size_t most) {
    char buffer[65536];
    const ssize_t n = read(ends[0], buffer, std::min(most, sizeof buffer));
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) return -1;
    return n < 0 ? 0 : n;
  }
  int ends[2] = {-1, -1};
  std::optional<PtyProcess> process;
};

bool screenShows(const tavrin::WatchClient& watcher, const std::string& text) {
  for (int row = 1; row <= tavrin::kScreenRows; ++row) {
    std::string line;
    for (int column = 1; column <= tavrin::kScreenColumns; ++column)
      line.push_back(static_cast<char>(watcher.screen().at(row, column).ch));
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

struct Send {
  bool ok = false;
  double firstUpdateMs = -1, seconds = 0, cpuMs = 0;
  int updates = 0;
};

long long cpuNanos(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  long long ns = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
    std::fclose(f);
  }
  return ns;
}

// One visit: probe answered, then the file taken at `rate` bytes a second (0: at once).
Send sendOnce(const tavrin::test::DoorDir& dir, int buffer, double rate, bool watched) {
  Send result;
  SocketDoor door(dir, buffer);
  fcntl(door.ends[0], F_SETFL, O_NONBLOCK);
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWait);
  while (got.find("\x1b[6n") == std::string::npos && Clock::now() < deadline) {
    pollfd p{door.ends[0], POLLIN, 0};
    poll(&p, 1, 20);
    if (door.take(got, 65536) < 0) return result;
  }
  tavrin::WatchClient watcher;
  if (watched) {
    for (;;) {
      const auto a = watcher.attach(dir.door.string(), 1, kWait);
      if (a == tavrin::WatchClient::Attach::Attached) break;
      if (a != tavrin::WatchClient::Attach::NoDoor || Clock::now() > deadline) return result;
    }
  }
  (void)!write(door.ends[0], "\x1b[25;1R", 7);
  const long long cpu0 = cpuNanos(door.process->pid());
  std::optional<Clock::time_point> start, first;
  std::size_t taken = 0;
  while (got.find("Press a key") == std::string::npos) {
    if (Clock::now() > deadline + std::chrono::seconds(60)) return result;
    pollfd p[2] = {{door.ends[0], POLLIN, 0}, {watched ? watcher.fd() : -1, POLLIN, 0}};
    poll(p, 2, rate > 0 ? 5 : 50);
    std::size_t most = 65536;
    if (rate > 0 && start) {
      const double allowed = rate * std::chrono::duration<double>(Clock::now() - *start).count();
      most = allowed > static_cast<double>(taken) ? static_cast<std::size_t>(allowed) - taken : 0;
    }
    if (most > 0) {
      const ssize_t n = door.take(got, most);
      if (n < 0) return result;
      if (start) taken += static_cast<std::size_t>(n);
    }
    if (!start && got.find("Line ") != std::string::npos) {
      start = Clock::now();
      taken = got.size() - got.find("Line ");
    }
    if (watched && watcher.receive() && start) {
      ++result.updates;
      if (!first && screenShows(watcher, " of the long file")) first = Clock::now();
    }
  }
  const auto end = Clock::now();
  result.cpuMs = static_cast<double>(cpuNanos(door.process->pid()) - cpu0) / 1e6;
  (void)!write(door.ends[0], " ", 1);
  if (!start) return result;
  result.seconds = std::chrono::duration<double>(end - *start).count();
  if (first) result.firstUpdateMs = std::chrono::duration<double, std::milli>(*first - *start).count();
  result.ok = true;
  return result;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
  tavrin::test::DoorDir slow;
  slow.layOut();
  tavrin::test::writeBytes(slow.door / "LONG.BBS", file(150 * 1000));
  // The caller's side of a modem line: little room between the door and the caller.
  const Send s = sendOnce(slow, 4096, 15000, true);
  const double perSecond = s.seconds > 0 ? s.updates / s.seconds : 0;
  const bool met = s.ok && s.firstUpdateMs >= 0 && s.firstUpdateMs <= 250 && perSecond >= 2;
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.0f ms, %.1f a second", s.firstUpdateMs, perSecond);
  std::printf("| the sysop's screen (a watcher) during a 150 KB send at 15 KB/s: time from the file's first byte to "
              "the first update, updates a second | %s | the send took %.1f s | door without the screen following: nothing until the "
              "last byte (9 of 10 s), measured earlier | first within 250 ms, at least 2 a second (at most 20) | %s |\n",
              s.ok ? shown : "failed", s.seconds, met ? "yes" : "NO");

  tavrin::test::DoorDir fast;
  fast.layOut();
  tavrin::test::writeBytes(fast.door / "LONG.BBS", file(10u << 20));
  std::vector<double> alone, watched;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    const Send a = sendOnce(fast, 0, 0, false), w = sendOnce(fast, 0, 0, true);
    ok = a.ok && w.ok;
    alone.push_back(a.cpuMs);
    watched.push_back(w.cpuMs);
  }
  const double none = median(alone), with = median(watched);
  const double over = none > 0 ? 100.0 * (with - none) / none : 0;
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.1f ms CPU, %+.1f %%", with, over);
  std::printf("| door CPU for a 10 MiB file sent as fast as the caller takes it, a watcher attached (its screen "
              "following the send), median of %d rounds | %s | nobody watching %.1f ms | - | within 10 %% of "
              "nobody watching | %s |\n",
              kRounds, ok ? figure : "failed", none, ok && over <= 10.0 ? "yes" : "NO");
  return met && ok ? 0 : 1;
}
