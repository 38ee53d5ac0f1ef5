#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <termios.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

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

// What a fault gives back and notes, set up beforehand so the handler only writes.
char gFaultLog[4096];
long gFaultUtcOffset = 0;  // seconds, the local time's offset when the log was set
int gFaultConsoleIn = -1, gFaultConsoleOut = -1;
termios gFaultConsoleSaved{};
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char* put(char* at, long value, int digits) {
  for (int i = digits - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  return at + digits;
}

// "MM-DD-YYYY-HH:MM:SS", as the error log's lines begin, from the clock alone.
char* putNow(char* at) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long t = static_cast<long>(ts.tv_sec) + gFaultUtcOffset;
  const long days = t / 86400 - (t % 86400 < 0 ? 1 : 0);
  long secs = t - days * 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  const long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153, day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  at = put(at, month, 2);
  *at++ = '-';
  at = put(at, day, 2);
  *at++ = '-';
  at = put(at, year, 4);
  *at++ = '-';
  at = put(at, secs / 3600, 2);
  *at++ = ':';
  at = put(at, secs / 60 % 60, 2);
  *at++ = ':';
  return put(at, secs % 60, 2);
}

const char* faultName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "SIGABRT";
  }
}

void onFault(int sig) {
  if (gFaultConsoleIn >= 0) {
    tcsetattr(gFaultConsoleIn, TCSANOW, &gFaultConsoleSaved);
    static const char leave[] = "\x1b[0m\x1b[?25h\x1b[?1049l\r\n";
    [[maybe_unused]] auto n = write(gFaultConsoleOut, leave, sizeof leave - 1);
    gFaultConsoleIn = -1;
  }
  if (gFaultLog[0] != '\0') {
    const int fd = open(gFaultLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      char line[96];
      char* at = putNow(line);
      const char* parts[] = {"Program fault (", faultName(sig), "), Terminating...\r\n"};
      for (const char* part : parts)
        for (; *part != '\0' && at < line + sizeof line; ++part) *at++ = *part;
      [[maybe_unused]] auto n = write(fd, line, static_cast<std::size_t>(at - line));
      close(fd);
    }
    gFaultLog[0] = '\0';
  }
  signal(sig, SIG_DFL);
  raise(sig);  // delivered once this handler returns
}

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
  struct sigaction fault {};
  fault.sa_handler = onFault;
  fault.sa_flags = SA_RESETHAND;
  sigemptyset(&fault.sa_mask);
  // Only where nobody took the fault first (a sanitizer reports it itself).
  for (int sig : kFaults) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL && !(now.sa_flags & SA_SIGINFO))
      sigaction(sig, &fault, nullptr);
  }
}

void setFaultLog(const std::string& path) {
  if (path.empty() || path.size() >= sizeof gFaultLog) return;
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) gFaultUtcOffset = local.tm_gmtoff;
  std::memcpy(gFaultLog, path.c_str(), path.size() + 1);
}

void setFaultConsole(int inFd, int outFd) {
  if (tcgetattr(inFd, &gFaultConsoleSaved) != 0) return;
  gFaultConsoleOut = outFd;
  gFaultConsoleIn = inFd;
}

void clearFaultConsole() { gFaultConsoleIn = -1; }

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
