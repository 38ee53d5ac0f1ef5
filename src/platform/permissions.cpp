/*
 * Answers questions about paths and the process's file-size limit with fresh system calls, keeping
 * no state between them. Paths pass through nativePath before the system sees them. A failed call
 * becomes false, nullopt, zero or a phrase, and an answer describes only the moment of asking, so
 * a later open or write can still fail.
 */
#include "platform/permissions.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "platform/files.h"

namespace tavrin {

namespace {

bool allowed(std::string_view path, int mode) {
  // AT_EACCESS checks the effective user and group, the ones a real open uses; plain access()
  // would check the real ones.
  return faccessat(AT_FDCWD, nativePath(path).c_str(), mode, AT_EACCESS) == 0;
}

bool modeIs(std::string_view path, mode_t type) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as a directory.
  return ::stat(nativePath(path).c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

bool mayRead(std::string_view path) { return allowed(path, R_OK); }
bool mayWrite(std::string_view path) { return allowed(path, W_OK); }
bool mayCreateIn(std::string_view directory) { return allowed(directory, W_OK | X_OK); }
bool isDirectory(std::string_view path) { return modeIs(path, S_IFDIR); }
bool isCharacterDevice(std::string_view path) { return modeIs(path, S_IFCHR); }

std::optional<WriteFlags> writeFlags(std::string_view path) {
  const std::string native = nativePath(path);
  struct stat st {};
  // Checked before the open, since merely opening a device can have side effects.
  if (::stat(native.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return std::nullopt;
  int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME);
  // O_NOATIME is refused with EPERM to anyone but the file's owner or a privileged user, so the
  // open is tried again without it.
  if (fd < 0 && errno == EPERM) fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int flags = 0;
  const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (!known) return WriteFlags{};  // a file system without such flags refuses nothing by them
  return WriteFlags{(flags & FS_APPEND_FL) != 0, (flags & FS_IMMUTABLE_FL) != 0};
}

std::optional<Room> roomOn(std::string_view path) {
  struct statvfs v {};
  if (::statvfs(nativePath(path).c_str(), &v) != 0) return std::nullopt;
  const bool root = ::geteuid() == 0;
  Room r;
  // The block counts are in f_frsize units; f_bsize stands in when that is zero.
  r.blockSize = v.f_frsize ? v.f_frsize : v.f_bsize;
  r.freeBlocks = root ? v.f_bfree : v.f_bavail;
  r.freeFiles = root ? v.f_ffree : v.f_favail;
  r.filesCounted = v.f_files != 0;
  return r;
}

std::uint64_t allocatedBytes(std::string_view path) {
  struct stat st {};
  if (::stat(nativePath(path).c_str(), &st) != 0) return 0;
  // st_blocks counts 512-byte units whatever the file system's block size: 8 gives 4096 bytes. A
  // sparse file can therefore yield less than its length.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::optional<std::uint64_t> fileSizeLimit() {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_FSIZE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

std::string whatIsAt(std::string_view path) {
  const std::string native = nativePath(path);
  // Each directory on the way must be searchable.
  for (std::size_t slash = native.find('/', 1); slash != std::string::npos; slash = native.find('/', slash + 1)) {
    // For "/a/b/c" this checks "/a", then "/a/b"; the last component is left to the stat after the
    // loop.
    const std::string dir = native.substr(0, slash);
    struct stat st {};
    // A missing directory ends the walk, and the final stat then fails and picks the words.
    if (::stat(dir.c_str(), &st) != 0) break;
    if (!S_ISDIR(st.st_mode)) return "no directory on the way: " + dir + " is no directory";
    if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0)
      return "a directory on the way this user may not search (no x permission): " + dir;
  }
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) {
    struct stat link {};
    // stat failed but lstat finds a link, so it is the link's target that cannot be reached.
    if (::lstat(native.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char to[4096];
      const ssize_t n = ::readlink(native.c_str(), to, sizeof to - 1);
      return "a symbolic link to the missing " + (n > 0 ? std::string(to, static_cast<std::size_t>(n)) : std::string("file"));
    }
    return errno == ENOENT || errno == ENOTDIR ? "no such file" : "nothing this user can reach";
  }
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "";
}

}  // namespace tavrin
