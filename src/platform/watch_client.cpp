// The watcher's side of a node's watch socket, and the door's view of a socket left in its
// place. Kept apart from the door's side: the statically linked door never looks up a user
// name (a static glibc would load the system's NSS modules for it), while parwick-admin,
// linked dynamically, names the owner of a socket.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/cp437.h"
#include "platform/files.h"
#include "platform/watch_console.h"
#include "platform/watch_socket.h"

namespace tavrin {

using watch_socket::closeFd;
using watch_socket::openDirectory;
using watch_socket::socketAddress;

namespace {

// A refusal is one short line; anything longer without its end breaks the protocol.
constexpr std::size_t kRefusalLimit = 256;

std::string userName(uid_t uid) {
  std::string name = "uid " + std::to_string(uid);
  if (const passwd* pw = getpwuid(uid)) name = std::string(pw->pw_name) + " (" + name + ")";
  return name;
}

std::string whatIsThere(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a socket";
}

}  // namespace

std::string watchSocketNote(const std::string& doorDir, int node, bool& replaced) {
  replaced = false;
  const std::string name = watchSocketName(node);
  const int dirFd = openDirectory(nativePath(doorDir));
  if (dirFd < 0) return "";
  struct stat st {}, dir {};
  std::string note;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && fstat(dirFd, &dir) == 0) {
    const uid_t me = geteuid();
    sockaddr_un addr{};
    socklen_t length = 0;
    int probe = -1;
    // Another user's socket that answers: that user's door serves the node now. The door
    // only asks whether it answers, as the door itself does, and hangs up at once.
    const bool live = S_ISSOCK(st.st_mode) && st.st_uid != me &&
                      socketAddress(nativePath(doorDir), dirFd, name, addr, length) &&
                      (probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) >= 0 &&
                      ::connect(probe, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    if (probe >= 0) ::close(probe);
    if (!S_ISSOCK(st.st_mode)) {
      note = whatIsThere(st.st_mode) + " and no socket: the door leaves it alone and runs without a watch socket";
    } else if (live) {
      note = "the live socket of " + userName(st.st_uid) + ", whose door serves the node now: this door runs "
             "without a watch socket (nobody can watch it) and logs why";
    } else if (me != 0 && st.st_uid != me && faccessat(dirFd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      // A socket this user may not connect to: the door replaces it if it may remove it.
      const bool removable = faccessat(dirFd, ".", W_OK | X_OK, AT_EACCESS) == 0 &&
                             (!(dir.st_mode & S_ISVTX) || dir.st_uid == me);
      replaced = removable;
      note = "a socket of " + userName(st.st_uid) + " this user may not connect to, left over from a run as that user; " +
             (removable ? "the door replaces it" : "the door may not remove it and runs without a watch socket");
    }
  }
  ::close(dirFd);
  return note;
}

// ---- the watcher's side

WatchClient::~WatchClient() { close(); }

void WatchClient::close() { closeFd(fd_); }

WatchClient::Attach WatchClient::attach(const std::string& doorDir, int node, int timeoutMs) {
  close();
  in_.clear();
  reason_.clear();
  haveScreen_ = false;
  const std::string name = watchSocketName(node);
  const std::string dir = nativePath(doorDir);
  const std::string where = (dir.empty() ? "" : dir + (dir.back() == '/' ? "" : "/")) + name;
  const std::string nodeText = "node " + std::to_string(node);
  int dirFd = openDirectory(dir);
  if (dirFd < 0) {
    reason_ = errno == ENOENT || errno == ENOTDIR ? "there is no directory " + doorDir
                                                  : "cannot open " + doorDir + ": " + std::strerror(errno);
    return Attach::Failed;
  }
  struct stat dirInfo {}, st {};
  const bool dirKnown = fstat(dirFd, &dirInfo) == 0;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::close(dirFd);
    if (err == ENOENT) {
      reason_ = "no door is running on " + nodeText + " in " + doorDir + ": there is no " + name;
      return Attach::NoDoor;
    }
    reason_ = "cannot look at " + where + ": " + std::strerror(err);
    return Attach::Failed;
  }
  if (!S_ISSOCK(st.st_mode)) {
    ::close(dirFd);
    reason_ = where + " is " + whatIsThere(st.st_mode) + ", not a door's socket: a door leaves it alone and runs " +
              "without one, so " + nodeText + " cannot be watched. Remove it; the next door on " + nodeText +
              " makes its socket";
    return Attach::Failed;
  }
  sockaddr_un addr{};
  socklen_t length = 0;
  const bool addressed = socketAddress(dir, dirFd, name, addr, length);
  fd_ = addressed ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd_ < 0) {
    reason_ = std::string("cannot make a socket: ") + std::strerror(addressed ? errno : ENAMETOOLONG);
    ::close(dirFd);
    return Attach::Failed;
  }
  const int connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), length);
  const int err = errno;
  ::close(dirFd);
  if (connected != 0) {
    close();
    if (err == ENOENT || err == ECONNREFUSED) {
      reason_ = "no door is running on " + nodeText + " in " + doorDir + ": " + name +
                " is left over from a door that ended; the next door on " + nodeText + " replaces it";
      return Attach::NoDoor;
    }
    if (err == EACCES || err == EPERM) {
      reason_ = where + " belongs to " + userName(st.st_uid) + ", and only that user or root may connect to it. " +
                "If no door of that user runs on " + nodeText + ", it is stale: remove it, and the next door " +
                "makes its own";
      return Attach::Failed;
    }
    reason_ = "cannot connect to " + where + ": " + std::strerror(err);
    return Attach::Failed;
  }
  // Only a door this user may trust is watched: the screen it sends reaches the terminal.
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
    reason_ = "cannot tell who serves " + where + ": " + std::strerror(errno);
    close();
    return Attach::Failed;
  }
  if (peer.uid != geteuid() && peer.uid != 0 && !(dirKnown && peer.uid == dirInfo.st_uid)) {
    reason_ = where + " is served by " + userName(peer.uid) + ", who is not you, root or the owner of " + doorDir +
              ": not watched";
    close();
    return Attach::Untrusted;
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);

  // The door answers from its wait loop: its screen, or one line saying why not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      close();
      reason_ = "the door on " + nodeText + " does not answer";
      return Attach::Failed;
    }
    std::array<char, 4096> buffer{};
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n > 0) in_.append(buffer.data(), static_cast<std::size_t>(n));
    if (!in_.empty() && static_cast<std::uint8_t>(in_[0]) != kWatchMagic) {
      if (in_.find('\n') == std::string::npos && n > 0 && in_.size() <= kRefusalLimit) continue;
      if (!takeRefusal()) reason_ = "the peer on " + where + " sent something that is no watch message";
      close();
      return Attach::Refused;
    }
    if (in_.size() >= 2 && static_cast<std::uint8_t>(in_[1]) != kWatchVersion) {
      reason_ = "the door speaks watch protocol version " +
                std::to_string(static_cast<std::uint8_t>(in_[1])) + ", this tool version " +
                std::to_string(kWatchVersion);
      close();
      return Attach::Failed;
    }
    if (n <= 0) {
      close();
      reason_ = "the door on " + nodeText + " hung up";
      return Attach::Failed;
    }
    parse();
    if (fd_ < 0) return Attach::Failed;  // it broke the protocol; reason_ says how
    if (haveScreen_) return Attach::Attached;
  }
}

bool WatchClient::receive() {
  bool changed = false;
  std::array<char, 16384> buffer{};
  // A bounded take per call, so a peer that never stops sending cannot hold the keys up.
  for (int reads = 0; fd_ >= 0 && reads < 64; ++reads) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buffer.data(), static_cast<std::size_t>(n));
      changed = parse() || changed;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    takeRefusal();  // the door may have said why before it hung up
    close();        // the door ended, or dropped this watcher
  }
  return changed;
}

// A line of text where a message should begin: the door's reason for hanging up.
bool WatchClient::takeRefusal() {
  if (in_.empty() || static_cast<std::uint8_t>(in_[0]) == kWatchMagic) return false;
  const std::size_t end = in_.find('\n');
  if (end == std::string::npos || end > kRefusalLimit) return false;
  // The peer's own words, drawn as glyphs: none of its bytes can steer the terminal.
  reason_ = utf8FromCp437(in_.substr(0, end));
  in_.clear();
  return true;
}

bool WatchClient::parse() {
  bool changed = false;
  std::size_t at = 0;
  while (in_.size() - at >= kWatchHeaderSize) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(in_.data() + at);
    if (h[0] != kWatchMagic) {
      in_.erase(0, at);
      at = 0;
      const bool lineEnded = in_.find('\n') != std::string::npos;
      if (!lineEnded && in_.size() <= kRefusalLimit) break;  // the rest of the line is on its way
      if (!takeRefusal()) reason_ = "the door sent something that is no watch message";
      close();
      break;
    }
    if (h[1] != kWatchVersion) {
      reason_ = "the door sent something this tool does not understand";
      close();
      break;
    }
    const std::size_t payload = h[6] | static_cast<std::size_t>(h[7]) << 8;
    if (h[2] == kWatchScreen && payload != kWatchScreenPayload) {
      reason_ = "the door sent a screen of " + std::to_string(payload) + " bytes, not " +
                std::to_string(kWatchScreenPayload);
      close();
      break;
    }
    if (in_.size() - at < kWatchHeaderSize + payload) break;
    if (h[2] == kWatchScreen) {
      const std::uint8_t* cell = h + kWatchHeaderSize;
      for (TextCell& c : screen_.cells) {
        c.ch = *cell++;
        c.attr = *cell++;
      }
      screen_.cursorRow = h[3];
      screen_.cursorColumn = h[4];
      screen_.cursorVisible = (h[5] & 1) != 0;
      haveScreen_ = changed = true;
    } else if (h[2] == kWatchBell) {
      bell_ = true;
    }
    at += kWatchHeaderSize + payload;
  }
  in_.erase(0, at);
  return changed;
}

bool WatchClient::takeBell() {
  const bool rang = bell_;
  bell_ = false;
  return rang;
}

bool WatchClient::sendKey(std::string_view key) {
  if (key.empty() || key.size() > kWatchWatcherPayloadLimit) return fd_ >= 0;
  std::string message(kWatchHeaderSize, '\0');
  message[0] = static_cast<char>(kWatchMagic);
  message[1] = static_cast<char>(kWatchVersion);
  message[2] = kWatchKey;
  message[6] = static_cast<char>(key.size());
  message += key;
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < message.size()) {
    const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The door reads keys on every pass of its wait; give it a moment.
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
    } else {
      receive();  // takes the door's line, if it said why
      close();
    }
  }
  return fd_ >= 0;
}

}  // namespace tavrin
