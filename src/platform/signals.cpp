#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tavrin {
namespace {
volatile std::sig_atomic_t gHangup = 0;
volatile std::sig_atomic_t gConsoleFd = -1;
volatile std::sig_atomic_t gConsoleGone = 0;
int gWakePipe[2] = {-1, -1};

// The terminal has been hung up: every poll of it reports so from then on.
bool hungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void onHangup(int sig, siginfo_t* info, void*) {
  int saved = errno;
  // The kernel sends SIGHUP (SI_KERNEL) when the controlling terminal hangs up, and a
  // shell whose terminal went passes it on to its jobs; a host's kill comes while that
  // terminal is still there.
  // The terminal's own hang-up wakes whoever waits on it: the pipe is for the caller's end.
  const int console = gConsoleFd;
  if (sig == SIGHUP && console >= 0 && (info->si_code == SI_KERNEL || hungUp(console))) {
    gConsoleGone = 1;
    errno = saved;
    return;
  }
  gHangup = 1;
  if (gWakePipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = write(gWakePipe[1], &c, 1);
  }
  errno = saved;
}
}  // namespace

void installSignalHandlers() {
  if (gWakePipe[0] < 0 && pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) gWakePipe[0] = gWakePipe[1] = -1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  // A write past the host's file-size limit fails with EFBIG (no room) instead of killing
  // the door half-way through a record.
  sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction hang {};
  hang.sa_sigaction = onHangup;
  hang.sa_flags = SA_SIGINFO;
  sigemptyset(&hang.sa_mask);
  sigaction(SIGHUP, &hang, nullptr);
  sigaction(SIGTERM, &hang, nullptr);
}

void setConsoleTerminal(int fd) { gConsoleFd = fd; }
bool consoleTerminalHungUp() { return gConsoleGone != 0; }

bool hangupRequested() { return gHangup != 0; }
int signalWakeFd() { return gWakePipe[0]; }

void clearHangupRequest() {
  gHangup = 0;
  gConsoleGone = 0;
  if (gWakePipe[0] >= 0) {
    char buf[64];
    while (read(gWakePipe[0], buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace tavrin
