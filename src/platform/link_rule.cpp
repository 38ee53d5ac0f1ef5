#include "platform/link_rule.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {
namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

int openRetrying(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dir, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Whose links and names a write may go through in a directory of this owner.
bool trusted(uid_t owner, uid_t directoryOwner) {
  return owner == 0 || owner == ::geteuid() || owner == directoryOwner;
}

// A refused name as a person finds it: whole, from the root.
std::string wholePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

}  // namespace

int openFollowingOwnLinks(const std::string& path, int flags, mode_t mode, std::optional<LinkRefusal>& refusal) {
  refusal.reset();
  std::string at = path;
  // As many links as the kernel follows in one name.
  for (int hop = 0; hop <= 40; ++hop) {
    const std::size_t slash = at.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0) return -1;
    // The name itself, as it is: the door's one open of it when it is no link.
    const int fd = openRetrying(AT_FDCWD, at.c_str(), flags | O_NOFOLLOW, mode);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 && !trusted(st.st_uid, ds.st_uid)) {
        ::close(fd);
        refusal = LinkRefusal{wholePath(at), true, st.st_uid};
        errno = EACCES;
        return -1;
      }
      return fd;
    }
    if (errno != ELOOP) return -1;
    // The last name is a symbolic link: the link itself, held, is judged and read, so it
    // cannot be swapped between the look and the read.
    Descriptor link{openRetrying(AT_FDCWD, at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0)};
    struct stat ls {};
    if (link.fd < 0 || ::fstat(link.fd, &ls) != 0 || !S_ISLNK(ls.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!trusted(ls.st_uid, ds.st_uid)) {
      refusal = LinkRefusal{wholePath(at), false, ls.st_uid};
      errno = EACCES;
      return -1;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(link.fd, "", target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
      errno = n < 0 ? errno : ENAMETOOLONG;
      return -1;
    }
    const std::string next(target, static_cast<std::size_t>(n));
    at = next.front() == '/' || slash == std::string::npos ? next : at.substr(0, slash + 1) + next;
  }
  errno = ELOOP;
  return -1;
}

std::string describeRefusal(const LinkRefusal& r) {
  const std::string who = "another user (uid " + std::to_string(r.owner) + ")";
  if (r.hardLink) return r.path + " is a hard link to a file of " + who + ": not written through it";
  return r.path + " is a symbolic link of " + who + ": not followed";
}

}  // namespace tavrin
