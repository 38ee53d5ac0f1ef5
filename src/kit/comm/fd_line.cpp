#include "kit/comm/fd_line.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "platform/clock.h"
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
  pollfd p{inFd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & POLLNVAL) {
    markLost();
    return false;
  }
  char chunk[4096];
  ssize_t n = read(inFd_, chunk, sizeof chunk);
  if (n > 0) {
    buffer_.assign(chunk, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) &&
      !(p.revents & (POLLHUP | POLLERR)))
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

// Written whole, each write once the descriptor has room. A hang-up signal, a dead line or
// a reader who takes nothing for kStallMillis drops the rest: it has nowhere to go.
void FdLine::writeOut(std::string_view bytes) {
  std::size_t done = 0;
  std::int64_t progress = clock().monotonicMillis();
  bool ticking = false;
  while (done < bytes.size() && !lost_) {
    const std::int64_t now = clock().monotonicMillis();
    if (hangupRequested() || now - progress >= kStallMillis) break;
    const Clock::Room room = clock().waitForRoom(outFd_, std::min(progress + kStallMillis, now + 1000));
    if (room != Clock::Room::Ready) {
      if (room == Clock::Room::Gone || hangupRequested() || !modemCarrierUp()) break;
      continue;
    }
    if (!ticking) armStallTick(ticking = true);
    const ssize_t n = write(outFd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      progress = clock().monotonicMillis();
      if (!modemCarrierUp()) markLost();
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;  // EPIPE, EIO...
  }
  if (ticking) armStallTick(false);
  if (done < bytes.size()) markLost();
}

void FdLine::send(std::string_view bytes) {
  gather(bytes);
  flush();
}

void FdLine::gather(std::string_view bytes) {
  if (lost_) return;
  gathered_.append(bytes);
  if (gathered_.size() >= kGatherBound) flush();
}

bool FdLine::flush() {
  if (gathered_.empty()) return false;
  if (!lost_) writeOut(gathered_);
  gathered_.clear();
  return true;
}

}  // namespace tavrin
