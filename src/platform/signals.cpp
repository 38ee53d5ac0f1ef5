#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tavrin {
namespace {
volatile std::sig_atomic_t gHangup = 0;
volatile std::sig_atomic_t gSignal = 0;
volatile std::sig_atomic_t gConsoleFd = -1;
volatile std::sig_atomic_t gConsoleGone = 0;
volatile std::sig_atomic_t gPassedOn = 0;
volatile long gConsoleGoneAt = 0;  // monotonic ms
int gWakePipe[2] = {-1, -1};

// A shell whose terminal hangs up passes SIGHUP on to its jobs at once.
constexpr long kPassOnMillis = 2000;

long nowMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The terminal has been hung up: every poll of it reports so from then on.
bool hungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void markConsoleGone() {
  if (gConsoleGone) return;
  gConsoleGoneAt = nowMillis();
  gConsoleGone = 1;
}

// A SIGHUP that comes of the console's terminal going away: the kernel's own (SI_KERNEL),
// or the first one sent while that terminal is hung up, soon after it went (a shell
// passing it on). A host's kill comes while the terminal is there, or later.
bool consolesHangup(const siginfo_t* info) {
  const int console = gConsoleFd;
  if (console < 0) return false;
  if (info->si_code == SI_KERNEL) {
    markConsoleGone();
    return true;
  }
  if (!hungUp(console)) return false;
  markConsoleGone();
  if (gPassedOn || nowMillis() - gConsoleGoneAt > kPassOnMillis) return false;
  gPassedOn = 1;
  return true;
}

void onEndingSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  if (sig == SIGHUP && consolesHangup(info)) {
    errno = saved;
    return;
  }
  if (gSignal == 0) gSignal = sig;
  gHangup = 1;
  // The terminal's own hang-up wakes whoever waits on it: the pipe is for the caller's end.
  if (gWakePipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = write(gWakePipe[1], &c, 1);
  }
  errno = saved;
}

// Not SIG_IGN: the line's stall tick is a SIGALRM that must interrupt a write.
void onPassedOver(int) {}

constexpr int kEnding[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGXCPU};
constexpr int kPassedOver[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR
#ifdef SIGSTKFLT
                               , SIGSTKFLT
#endif
};
}  // namespace

void installSignalHandlers() {
  if (gWakePipe[0] < 0 && pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) gWakePipe[0] = gWakePipe[1] = -1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  // A write past the host's file-size limit fails with EFBIG (no room) instead of killing
  // the door half-way through a record.
  sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction pass {};
  pass.sa_handler = onPassedOver;
  sigemptyset(&pass.sa_mask);
  for (int sig : kPassedOver) {
    struct sigaction now {};
    // One a back end already set (the stall tick's) stays.
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL) continue;
    sigaction(sig, &pass, nullptr);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &pass, nullptr);
  // Set before the console's library starts: it takes SIGINT for itself only where nobody has.
  struct sigaction hang {};
  hang.sa_sigaction = onEndingSignal;
  hang.sa_flags = SA_SIGINFO;
  sigemptyset(&hang.sa_mask);
  for (int sig : kEnding) sigaction(sig, &hang, nullptr);
}

void setConsoleTerminal(int fd) { gConsoleFd = fd; }
void noteConsoleTerminalGone() {
  if (gConsoleFd >= 0) markConsoleGone();
}
bool consoleTerminalHungUp() { return gConsoleGone != 0; }

bool hangupRequested() { return gHangup != 0; }
int endingSignal() { return gSignal; }

const char* endingSignalName() {
  switch (gSignal) {
    case SIGHUP: return "SIGHUP";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGXCPU: return "SIGXCPU";
    default: return "";
  }
}

int signalWakeFd() { return gWakePipe[0]; }

void clearHangupRequest() {
  gHangup = 0;
  gSignal = 0;
  gConsoleGone = 0;
  gPassedOn = 0;
  if (gWakePipe[0] >= 0) {
    char buf[64];
    while (read(gWakePipe[0], buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace tavrin
