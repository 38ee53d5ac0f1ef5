#include "kit/comm/fd_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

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

// Waits for room on a descriptor that would not take more; false when the line went or a
// hang-up signal came meanwhile.
bool FdLine::waitWritable() {
  while (true) {
    pollfd fds[2] = {{outFd_, POLLOUT, 0}, {signalWakeFd(), POLLIN, 0}};
    int r = poll(fds, fds[1].fd >= 0 ? 2 : 1, 1000);
    if (hangupRequested() || !modemCarrierUp()) return false;
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (fds[0].revents & POLLOUT) return true;
  }
}

void FdLine::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && !lost_) {
    ssize_t n = write(outFd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (!modemCarrierUp()) markLost();
      continue;
    }
    if (n < 0 && errno == EINTR) {
      // The host's hang-up: what is left of the text has nowhere to go.
      if (hangupRequested()) markLost();
      continue;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitWritable()) markLost();
      continue;
    }
    markLost();  // EPIPE, ECONNRESET, EIO and the like
  }
}

}  // namespace tavrin
