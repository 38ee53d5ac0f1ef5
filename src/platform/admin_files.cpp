/*
 * Judges who else could change a directory, and empties a file without replacing it. The emptying
 * runs in a fixed order: look, open, look again, lock, show the contents, truncate. From the
 * opening on, each step uses the one descriptor, so a name that changes meanwhile cannot switch
 * files. Refusals come back in the result; errors that stop the work throw.
 */
#include "platform/admin_files.h"
#include "platform/link_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <optional>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavrin {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Closes on each return and throw; closing also drops the lock taken through the descriptor.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string othersMayChange(const std::string& dir, bool own) {
  const uid_t me = ::geteuid();
  std::string at = dir;
  for (bool first = own;; first = false) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return "cannot look at " + at + ": " + std::strerror(errno);
    if (first ? st.st_uid != me : st.st_uid != me && st.st_uid != 0)
      return at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // The sticky bit excuses a shared parent such as /tmp, but not dir itself under `own`, where
    // others could still add entries.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (first || (st.st_mode & S_ISVTX) == 0))
      return at + " may be written by other users";
    if (at == "/") return "";
    const std::size_t slash = at.find_last_of('/');
    // Climbs one name at a time: /a/b, then /a, then /, which is checked too before the loop ends.
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
  }
}

EmptiedFile emptyInPlace(const std::string& path, const std::function<bool(std::string_view)>& accept) {
  // Only a plain file is opened at all: opening a device can have effects of its own.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) fail(errno, path);
  if (!S_ISREG(before.st_mode)) return {false, false, static_cast<std::uint64_t>(before.st_nlink), {}};
  std::optional<LinkRefusal> refusal;
  Descriptor file{openFollowingOwnLinks(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, refusal)};
  if (refusal) {
    EmptiedFile refused{false, true, static_cast<std::uint64_t>(before.st_nlink), {}};
    refused.refused = describeRefusal(*refusal);
    return refused;
  }
  if (file.fd < 0) fail(errno, path);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail(errno, path);
  EmptiedFile result{false, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_nlink), {}};
  if (!result.regular) return result;  // swapped since the look
  // The doors look at the file and append to it under this lock: no entry made while the
  // contents are judged is emptied unseen.
  struct flock lock {};
  // The zeroed start and length cover the whole file however far it grows.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  for (int waited = 0; ::fcntl(file.fd, F_OFD_SETLK, &lock) != 0;) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EINVAL || e == ENOLCK || e == EOPNOTSUPP) break;  // no locks here: as before
    // Gives up after 2500 pauses of 2 ms, about 5 seconds, and reports a held lock as EAGAIN under
    // either errno.
    if ((e != EAGAIN && e != EACCES) || ++waited > 2500) fail(e == EACCES ? EAGAIN : e, path);
    timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
  std::array<char, 65536> buffer{};
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file.fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, path);
    if (n == 0) break;
    // Pieces hold at most 65536 bytes, so text may straddle two calls. An empty file never reaches
    // accept and counts as emptied.
    if (!accept(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return result;
    at += n;
  }
  while (::ftruncate(file.fd, 0) != 0)
    if (errno != EINTR) fail(errno, path);
  // EINVAL means the file cannot be synced. Any other error throws with the contents already gone.
  if (::fsync(file.fd) != 0 && errno != EINVAL) fail(errno, path);
  result.emptied = true;
  return result;
}

}  // namespace tavrin
