#include "kit/comm/fd_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "tavrin/clock.h"
#include "platform/signals.h"

namespace tavrin {

bool FdLine::charWaiting() {
  if (lost_) return false;
  if (pos_ < buffer_.size()) return true;
  if (!modemCarrierUp()) {
    markLost();
    return false;
  }
  return fill();
}

std::uint8_t FdLine::readChar() {
  if (pos_ >= buffer_.size()) return 0;
  return static_cast<std::uint8_t>(buffer_[pos_++]);
}

// Takes what has arrived, without waiting. End of file, a hang-up or a read error is the
// carrier going.
bool FdLine::fill() {
  buffer_.clear();
  pos_ = 0;
  if (!in_.chosen) in_.choose(inFd_, O_RDONLY);
  short revents = 0;
  if (in_.waits) {
    pollfd p{inFd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & POLLNVAL) {
      markLost();
      return false;
    }
    revents = p.revents;
  }
  char chunk[4096];
  const ssize_t n = in_.socket ? ::recv(in_.fd, chunk, sizeof chunk, MSG_DONTWAIT) : ::read(in_.fd, chunk, sizeof chunk);
  if (n > 0) {
    buffer_.assign(chunk, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && !(revents & (POLLHUP | POLLERR)))
    return false;
  markLost();
  return false;
}

Clock& FdLine::clock() {
  static SystemClock system;
  return clock_ != nullptr ? *clock_ : system;
}

namespace {

void onStallTick(int) {}

// A write to a blocking descriptor waits in the kernel for as long as the reader does.
// A tick that interrupts it hands control back, with what got through counted.
void armStallTick(bool on) {
  static const bool installed = [] {
    struct sigaction tick {};
    tick.sa_handler = onStallTick;  // no SA_RESTART: the write returns
    sigemptyset(&tick.sa_mask);
    return sigaction(SIGALRM, &tick, nullptr) == 0;
  }();
  if (!installed) return;
  itimerval t{};
  if (on) t.it_value.tv_sec = t.it_interval.tv_sec = 1;
  setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace

FdLine::~FdLine() {
  in_.release();
  out_.release();
}

void FdLine::Side::choose(int from, int accessMode) {
  chosen = true;
  fd = from;
  struct stat st {};
  const int flags = fcntl(from, F_GETFL);
  if (fstat(from, &st) != 0 || flags < 0) return;
  socket = S_ISSOCK(st.st_mode);
  // A terminal that returns from a read with nothing (VMIN 0) says so with 0, as at its
  // end: its reads must be asked first whether anything came.
  termios t{};
  const bool terminal = tcgetattr(from, &t) == 0;
  if (terminal && accessMode == O_RDONLY && t.c_cc[VMIN] == 0) return;
  if ((flags & O_NONBLOCK) != 0 || socket || S_ISREG(st.st_mode)) {
    waits = false;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !terminal) return;
  const std::string path = "/proc/self/fd/" + std::to_string(from);
  const int mine = ::open(path.c_str(), accessMode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat same {};
  if (mine >= 0 && fstat(mine, &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino &&
      same.st_rdev == st.st_rdev) {
    fd = mine;
    own = true;
    waits = false;
  } else if (mine >= 0) {
    ::close(mine);
  }
}

void FdLine::Side::release() {
  if (own) ::close(fd);
  own = false;
}

ssize_t FdLine::put(std::string_view bytes) {
  if (out_.socket) return ::send(out_.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return ::write(out_.fd, bytes.data(), bytes.size());
}

// Written whole: at once where a write cannot wait, else once the descriptor has room. A
// hang-up signal, a dead line or a reader who takes nothing for kStallMillis drops the
// rest: it has nowhere to go.
void FdLine::writeOut(std::string_view bytes) {
  if (!out_.chosen) out_.choose(outFd_, O_WRONLY);
  std::size_t done = 0;
  std::int64_t progress = clock().monotonicMillis();
  bool ticking = false;
  bool tryNow = !out_.waits;
  bool stopped = false;  // the sysop ended the visit while the send waited
  constexpr int kIdleServes = 64;
  int idleServes = 0;
  std::int64_t watchPausedUntil = 0;
  const std::int64_t started = progress;
  while (done < bytes.size() && !lost_) {
    const std::int64_t now = clock().monotonicMillis();
    if (hangupRequested() || now - progress >= kStallMillis) break;
    if (!tryNow) {
      if (noWaiting_) {
        stopped = true;
        break;
      }
      // A caller who holds the line still leaves the sysop's keys alive, and the sysop's
      // screen shows what has been sent so far.
      std::int64_t deadline = std::min(progress + kStallMillis, now + 1000);
      if (stallWatch_.waiting)
        if (const std::int64_t again = stallWatch_.waiting(); again > 0) deadline = std::min(deadline, again);
      // A watched descriptor that stays readable whatever is served is set aside a while,
      // so the wait can never turn into a spin.
      const int watched = stallWatch_.fd && now >= watchPausedUntil ? stallWatch_.fd() : -1;
      const Clock::Room room = clock().waitForRoom(out_.fd, deadline, watched);
      idleServes = room == Clock::Room::Watched ? idleServes + 1 : 0;
      if (idleServes > kIdleServes) {
        watchPausedUntil = clock().monotonicMillis() + 250;
        idleServes = 0;
      }
      if (room == Clock::Room::Watched) {
        if (stallWatch_.serve && stallWatch_.serve()) {
          stopped = true;
          break;
        }
        if (lost_ || !modemCarrierUp()) break;
        continue;
      }
      if (room != Clock::Room::Ready) {
        if (room == Clock::Room::Gone || hangupRequested() || !modemCarrierUp()) break;
        continue;
      }
      if (out_.waits && !ticking) armStallTick(ticking = true);
    }
    const ssize_t n = put(bytes.substr(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      progress = clock().monotonicMillis();
      if (!modemCarrierUp()) markLost();
      tryNow = !out_.waits;
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;  // EPIPE, EIO...
    tryNow = false;
  }
  if (ticking) armStallTick(false);
  if (done < bytes.size() && !stopped) markLost();
  // A line that took the text only after waiting a while is slower than the door: the
  // next pieces are small. One that takes them at once for a while is fast again.
  if (clock().monotonicMillis() - started >= kSlowWaitMillis) smallPieces_ = kSmallPieces;
  else if (smallPieces_ > 0) --smallPieces_;
}

void FdLine::send(std::string_view bytes) {
  gather(bytes);
  flush();
}

void FdLine::gather(std::string_view bytes) {
  if (lost_) return;
  gathered_.append(bytes);
  if (gathered_.size() >= (smallPieces_ > 0 ? kSlowGatherBound : kGatherBound)) flush();
}

bool FdLine::flush() {
  if (gathered_.empty()) return false;
  if (!lost_) writeOut(gathered_);
  gathered_.clear();
  return true;
}

namespace {

struct SettingsRescue {
  volatile std::sig_atomic_t armed = 0;
  void (*giveBack)() = nullptr;
  struct sigaction previous[5]{};
};
SettingsRescue gSettingsRescue;
constexpr int kFatalSignals[5] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void runSettingsRescue() {
  if (gSettingsRescue.armed) {
    gSettingsRescue.armed = 0;
    gSettingsRescue.giveBack();
  }
}

void onFatalSignal(int sig) {
  runSettingsRescue();
  for (int i = 0; i < 5; ++i)
    if (kFatalSignals[i] == sig) sigaction(sig, &gSettingsRescue.previous[i], nullptr);
  raise(sig);  // delivered with the previous disposition once this handler returns
}

}  // namespace

void armSettingsRescue(void (*giveBack)()) {
  static bool installed = false;
  gSettingsRescue.giveBack = giveBack;
  gSettingsRescue.armed = 1;
  if (installed) return;
  installed = true;
  std::atexit(runSettingsRescue);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 5; ++i) sigaction(kFatalSignals[i], &sa, &gSettingsRescue.previous[i]);
}

void disarmSettingsRescue() { gSettingsRescue.armed = 0; }

}  // namespace tavrin
