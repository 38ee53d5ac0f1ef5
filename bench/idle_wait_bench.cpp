// Idle CPU of a door waiting in getKey, from /proc/PID/schedstat, next to a peer that waits
// the naive way: a loop polling the line without a timeout.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kit/comm/comm.h"
#include "kit/comm/fd_line.h"
#include "kit/input/keys.h"
#include "kit/session/errors.h"
#include "kit/session/session.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

long long cpuNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

pid_t waitingDoor(int fd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  using namespace tavrin;
  SystemClock clock;
  HeadlessConsole console;
  Session s(clock, console);
  s.kitTrue = 1;
  s.timeLeft = 999;
  s.comm.attach(std::make_unique<StdioLine>(fd, fd));
  s.comm.commSetCarrierWatch(2);
  s.comm.enableCarrierEvent(true);
  try {
    getKey(s);
  } catch (const SessionEnd&) {
  }
  _exit(0);
}

pid_t spinningPeer(int fd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') seconds = std::atoi(argv[i]);
  int a[2], b[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, a);
  socketpair(AF_UNIX, SOCK_STREAM, 0, b);
  pid_t door = waitingDoor(a[0]);
  pid_t peer = spinningPeer(b[0]);
  sleep(1);  // past start-up
  long long door0 = cpuNanos(door), peer0 = cpuNanos(peer);
  sleep(static_cast<unsigned>(seconds));
  long long door1 = cpuNanos(door), peer1 = cpuNanos(peer);
  kill(door, SIGKILL);
  kill(peer, SIGKILL);
  waitpid(door, nullptr, 0);
  waitpid(peer, nullptr, 0);
  const double wall = seconds * 1e9;
  const double doorPct = 100.0 * static_cast<double>(door1 - door0) / wall;
  const double peerPct = 100.0 * static_cast<double>(peer1 - peer0) / wall;
  std::printf("| idle CPU waiting in getKey for %d s | %.4f %% of a core | < 0.01 %% | "
              "spinning poll loop: %.1f %% |\n",
              seconds, doorPct, peerPct);
  return doorPct < 0.01 ? 0 : 1;
}
