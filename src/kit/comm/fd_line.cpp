#include "kit/comm/fd_line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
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

// Waits for room on the descriptor; false when the line went or a hang-up signal came.
bool FdLine::waitWritable() {
  while (true) {
    if (hangupRequested()) return false;
    pollfd fds[2] = {{outFd_, POLLOUT, 0}, {signalWakeFd(), POLLIN, 0}};
    int r = poll(fds, fds[1].fd >= 0 ? 2 : 1, 1000);
    if (r > 0 && (fds[0].revents & POLLOUT)) return true;
    if (hangupRequested() || !modemCarrierUp()) return false;
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (fds[0].revents & POLLOUT) return true;
  }
}

void FdLine::send(std::string_view bytes) {
  // Written in pieces, each once the descriptor has room, so a hang-up signal is never
  // stuck behind a write that waits for a caller who no longer reads.
  constexpr std::size_t kPiece = 16384;
  std::size_t done = 0;
  while (done < bytes.size() && !lost_) {
    if (!waitWritable()) {
      markLost();  // the host's hang-up or a dead line: the rest has nowhere to go
      break;
    }
    const std::size_t piece = std::min(kPiece, bytes.size() - done);
    ssize_t n = write(outFd_, bytes.data() + done, piece);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (!modemCarrierUp()) markLost();
      continue;
    }
    if (n == 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    markLost();  // EPIPE, ECONNRESET, EIO and the like
  }
}

}  // namespace tavrin
