// What the door's side and the watcher's side of a node's watch socket share: how the
// socket is named and reached. Internal to the platform layer.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace tavrin::watch_socket {

inline void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The socket's address: the directory's own path when it fits in sun_path, else the path
// through the open directory descriptor, which is always short.
inline bool socketAddress(const std::string& dir, int dirFd, const std::string& name, sockaddr_un& addr,
                          socklen_t& length) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = dir.empty() ? name : dir + (dir.back() == '/' ? "" : "/") + name;
  if (path.size() >= sizeof addr.sun_path)
    path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

inline int openDirectory(const std::string& dir) {
  return ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace tavrin::watch_socket
