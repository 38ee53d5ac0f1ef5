#include "platform/watch_console.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/watch_socket.h"

namespace tavrin {

using watch_socket::closeFd;
using watch_socket::openDirectory;
using watch_socket::socketAddress;

namespace {

// Far more than a sysop types between two passes of the door's wait; a peer that floods
// keys loses the excess rather than growing the door.
constexpr std::size_t kKeyQueueLimit = 256;

using ScreenMessage = std::array<std::uint8_t, kWatchHeaderSize + kWatchScreenPayload>;

bool sameImage(const ScreenImage& a, const ScreenImage& b) {
  return a.cursorRow == b.cursorRow && a.cursorColumn == b.cursorColumn &&
         a.cursorVisible == b.cursorVisible && a.cells == b.cells;
}

void writeHeader(std::uint8_t* h, char kind, const ScreenImage& image, std::size_t payload) {
  h[0] = kWatchMagic;
  h[1] = kWatchVersion;
  h[2] = static_cast<std::uint8_t>(kind);
  h[3] = static_cast<std::uint8_t>(image.cursorRow);
  h[4] = static_cast<std::uint8_t>(image.cursorColumn);
  h[5] = image.cursorVisible ? 1 : 0;
  h[6] = static_cast<std::uint8_t>(payload & 0xFF);
  h[7] = static_cast<std::uint8_t>(payload >> 8);
}

bool peerMayWatch(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == geteuid() || cred.uid == 0;
}

// A one-line answer to a peer the door will not take. Best effort: the door never waits.
void turnAway(int fd, const std::string& line) {
  [[maybe_unused]] auto n = ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

std::string watchSocketName(int node) { return "node" + std::to_string(node) + ".sock"; }

// ---- the door's side

WatchConsole::WatchConsole(const std::string& doorDir, int node) : node_(node) {
  openSocket(nativePath(doorDir));
}

WatchConsole::~WatchConsole() { restore(); }

void WatchConsole::openSocket(const std::string& doorDir) {
  const std::string name = watchSocketName(node_);
  dirFd_ = openDirectory(doorDir);
  sockaddr_un addr{};
  socklen_t length = 0;
  if (dirFd_ < 0 || !socketAddress(doorDir, dirFd_, name, addr, length)) {
    closeFd(dirFd_);
    return;
  }

  // A socket file already there: a live door keeps it. One nobody answers was left by a
  // door that was killed, and one this door may not connect to is not its own (another
  // user's, left by a run as root, say): either is replaced when it can be removed.
  // Anything that is not a socket is left alone.
  struct stat st {};
  if (fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return closeFd(dirFd_);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return closeFd(dirFd_);
    const bool answered = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    const int err = errno;
    ::close(probe);
    // Another user's door serves the node: this one says so, for nobody will watch it.
    if (answered && st.st_uid != geteuid())
      notice_ = name + " in the door's directory is the live socket of another user (uid " +
                std::to_string(st.st_uid) + "), whose door serves node " + std::to_string(node_) +
                ": this door runs without a watch socket";
    if (answered || (err != ECONNREFUSED && err != EACCES && err != EPERM)) return closeFd(dirFd_);
    // Gone already (a node moved from another machine, a door that removed its own): the
    // name is free.
    if (unlinkat(dirFd_, name.c_str(), 0) != 0 && errno != ENOENT) {
      notice_ = st.st_uid != geteuid()
                    ? name + " in the door's directory belongs to another user (uid " + std::to_string(st.st_uid) +
                          ") and cannot be replaced; remove it to watch node " + std::to_string(node_)
                    : name + " in the door's directory cannot be replaced (" + std::strerror(errno) +
                          "); remove it to watch node " + std::to_string(node_);
      return closeFd(dirFd_);
    }
  }

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return closeFd(dirFd_);
  // The umask at bind gives the mode: nothing is changed by name afterwards, where a link
  // swapped in meanwhile would lead elsewhere. The door is single-threaded, so the umask
  // can be narrowed around bind alone.
  const mode_t oldMask = umask(0177);
  const bool bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  umask(oldMask);
  if (!bound) {
    closeFd(listenFd_);
    return closeFd(dirFd_);
  }
  // What the name holds now must be this door's own socket, for its user alone.
  if (fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      (st.st_mode & 07777) != 0600 || st.st_uid != geteuid()) {
    notice_ = name + " in the door's directory was replaced as the door made it; node " +
              std::to_string(node_) + " runs without a watch socket";
    closeFd(listenFd_);
    return closeFd(dirFd_);
  }
  socketDevice_ = st.st_dev;
  socketInode_ = st.st_ino;

  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd_;
  if (::listen(listenFd_, 4) != 0 || epollFd_ < 0 ||
      epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) {
    restore();
  }
}

void WatchConsole::restore() {
  dropWatcher();
  closeFd(listenFd_);
  closeFd(epollFd_);
  if (dirFd_ >= 0) {
    // Remove only our own socket: another door may have taken the name since.
    const std::string name = watchSocketName(node_);
    struct stat st {};
    if (fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == socketDevice_ && st.st_ino == socketInode_) {
      unlinkat(dirFd_, name.c_str(), 0);
    }
    closeFd(dirFd_);
  }
}

int WatchConsole::waitFd() const { return epollFd_; }

void WatchConsole::serve() {
  if (epollFd_ < 0) return;
  std::array<epoll_event, 2> events{};
  const int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < n; ++i) {
    if (events[static_cast<std::size_t>(i)].data.fd == listenFd_)
      acceptPending();
    else if (attached())
      readWatcher();
  }
}

void WatchConsole::acceptPending() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!peerMayWatch(fd))
      turnAway(fd, "refused: only the door's own user or root may watch node " +
                       std::to_string(node_) + "\n");
    else if (attached())
      turnAway(fd, "busy: another watcher is attached to node " + std::to_string(node_) + "\n");
    else
      takeWatcher(fd);
  }
}

void WatchConsole::takeWatcher(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  watcherFd_ = fd;
  sendScreen();
}

void WatchConsole::readWatcher() {
  std::array<char, 512> buffer{};
  for (;;) {
    const ssize_t n = ::recv(watcherFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      fromWatcher_.append(buffer.data(), static_cast<std::size_t>(n));
      if (!takeMessages()) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    return dropWatcher();  // hung up or failed
  }
}

bool WatchConsole::takeMessages() {
  std::size_t at = 0;
  while (fromWatcher_.size() > at) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(fromWatcher_.data() + at);
    const std::size_t have = fromWatcher_.size() - at;
    // The first two bytes already tell a watcher of another version (one of version 1
    // sends its keys bare): it is refused before anything it sent can be taken as a key.
    if (h[0] != kWatchMagic || (have >= 2 && h[1] != kWatchVersion)) {
      refuseWatcher("the door on node " + std::to_string(node_) + " speaks watch protocol version " +
                    std::to_string(kWatchVersion) +
                    (h[0] != kWatchMagic ? std::string(", and the watcher does not")
                                         : ", the watcher version " + std::to_string(h[1])));
      return false;
    }
    if (have < kWatchHeaderSize) break;
    const std::size_t payload = h[6] | static_cast<std::size_t>(h[7]) << 8;
    if (payload > kWatchWatcherPayloadLimit) {
      refuseWatcher("the watcher broke watch protocol version " + std::to_string(kWatchVersion) +
                    " (a message of " + std::to_string(payload) + " bytes)");
      return false;
    }
    if (fromWatcher_.size() - at < kWatchHeaderSize + payload) break;
    const char* body = fromWatcher_.data() + at + kWatchHeaderSize;
    const bool key = h[2] == kWatchKey && (payload == 1 || (payload == 2 && body[0] == '\0'));
    if (key && keys_.size() < kKeyQueueLimit) keys_.emplace_back(body, payload);
    at += kWatchHeaderSize + payload;
  }
  fromWatcher_.erase(0, at);
  return true;
}

void WatchConsole::refuseWatcher(const std::string& why) {
  const int fd = watcherFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  watcherFd_ = -1;
  fromWatcher_.clear();
  turnAway(fd, "refused: " + why + "\n");
}

void WatchConsole::dropWatcher() {
  if (watcherFd_ < 0) return;
  if (epollFd_ >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, watcherFd_, nullptr);
  closeFd(watcherFd_);
  // A message cut in half by the hang-up belongs to nobody; whole keys stay.
  fromWatcher_.clear();
}

bool WatchConsole::sendMessage(const void* data, std::size_t size) {
  const ssize_t n = ::send(watcherFd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(size)) return true;
  // Would block, short write or gone: the stream cannot go on, so the watcher goes.
  dropWatcher();
  return false;
}

void WatchConsole::sendScreen() {
  ScreenMessage message;
  writeHeader(message.data(), kWatchScreen, last_, kWatchScreenPayload);
  std::uint8_t* cell = message.data() + kWatchHeaderSize;
  for (const TextCell& c : last_.cells) {
    *cell++ = c.ch;
    *cell++ = c.attr;
  }
  sendMessage(message.data(), message.size());
}

void WatchConsole::render(const ScreenImage& image) {
  if (!attached()) {
    last_ = image;
    return;
  }
  if (sameImage(image, last_)) return;
  last_ = image;
  sendScreen();
}

void WatchConsole::bell() {
  if (!attached()) return;
  std::array<std::uint8_t, kWatchHeaderSize> message{};
  writeHeader(message.data(), kWatchBell, last_, 0);
  sendMessage(message.data(), message.size());
}

bool WatchConsole::keyPending() {
  serve();
  return !keys_.empty();
}

std::string WatchConsole::readKey() {
  serve();
  if (keys_.empty()) return {};
  std::string key = std::move(keys_.front());
  keys_.pop_front();
  return key;
}

}  // namespace tavrin
