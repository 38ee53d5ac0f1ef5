#include "platform/files.h"

#include <dirent.h>
#include <sys/random.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/link_rule.h"

namespace tavrin {

namespace {

// ---- Fault injection (tests run as root, so permissions cannot make calls fail) --------

struct Fault {
  int countdown = 0;  // the failing call's position, counting down
  int err = 0;
  int times = 0;      // failures still to come
  bool carriedOut = false;
};

std::array<Fault, 9> faults{};

// The errno the call now made at point must fail with, or 0. carriedOut: the call is made
// all the same and only its answer is the error (a network file system's retransmit).
int takeFault(FaultPoint point, bool* carriedOut = nullptr) {
  Fault& f = faults[static_cast<std::size_t>(point)];
  if (f.times <= 0) return 0;
  if (f.countdown > 1) {
    --f.countdown;
    return 0;
  }
  int err = f.err;
  if (carriedOut != nullptr) *carriedOut = f.carriedOut;
  if (--f.times == 0) f = Fault{};
  return err;
}

// A network file system's client answers ESTALE when the name still led it to a file the
// server has since replaced; a new look-up of the name finds the file there now.
constexpr int kStaleRetries = 5;

[[noreturn]] void fail(int err, std::string_view path) {
  reportFileFailure({FileFailure::Cause::System, err, std::string(path), false});
}
// A failure on a file already open.
[[noreturn]] void failOnOpenFile(int err, std::string_view path) {
  reportFileFailure({FileFailure::Cause::System, err, std::string(path), true});
}
// An access the open did not give (a read of a write-only file, a write of a read-only
// one), or a lock another door holds.
[[noreturn]] void notPermitted(std::string_view path, bool afterOpen) {
  reportFileFailure({FileFailure::Cause::NotPermitted, 0, std::string(path), afterOpen});
}

// A FIFO, device, socket or directory where a file should be: the file cannot be had, like
// a directory in its place.
[[noreturn]] void notARegularFile() { reportFileFailure({FileFailure::Cause::NotRegularFile, 0, "", false}); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Directory part ("" when there is none) and last component of a native path.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A look that must leave no trace: every open read-only, nothing created, no access time.
bool lookOnly = false;

int openFlags(OpenKind kind) {
  if (lookOnly) return O_RDONLY;
  switch (kind) {
    case OpenKind::RandomAccess: return O_RDWR | O_CREAT;
    case OpenKind::Binary:
    case OpenKind::Input: return O_RDONLY;
    // Never an old file emptied: a link planted under the name would point the write anywhere.
    case OpenKind::Output: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    case OpenKind::Append: return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

// Non-blocking, so a FIFO cannot hold the open; no terminal becomes the door's own. An open
// that may write goes through no link of another user's.
int openOnceRaw(const std::string& path, int flags) {
  if (int err = takeFault(FaultPoint::Open)) {
    errno = err;
    return -1;
  }
  const mode_t mode = (flags & O_EXCL) ? 0600 : 0666;
  int fd = -1;
  // A look leaves the access time alone where it may (the owner or root).
  bool noAccessTime = lookOnly;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0;
  while (true) {
    const int all = flags | (noAccessTime ? O_NOATIME : 0) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (writes) {
      std::optional<LinkRefusal> refusal;
      fd = openFollowingOwnLinks(path, all, mode, refusal);
      if (refusal) reportLinkRefusal(*refusal);
    } else {
      fd = ::open(path.c_str(), all, mode);
    }
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EPERM && noAccessTime) {
      noAccessTime = false;
      continue;
    }
    break;
  }
  return fd;
}

int openOnce(const std::string& path, int flags) {
  for (int stale = 0;; ++stale) {
    const int fd = openOnceRaw(path, flags);
    if (fd >= 0 || errno != ESTALE || stale >= kStaleRetries) return fd;
  }
}

// A stat of a name, its look-up made again while the client answers ESTALE.
int statName(const std::string& path, struct stat* st) {
  int rc;
  int stale = 0;
  do rc = ::stat(path.c_str(), st);
  while (rc != 0 && (errno == EINTR || (errno == ESTALE && stale++ < kStaleRetries)));
  return rc;
}

// A sync a signal interrupted has not failed: it is made again.
int syncRetrying(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

bool refused(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// A file left under a name that is about to be created anew goes, unfollowed; anything
// else there (a directory, a FIFO) stays, and the exclusive create then fails.
void removeLeftover(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    (void)::unlink(path.c_str());
}


}  // namespace

std::string nativePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string resolvePath(std::string_view path) {
  std::string native = nativePath(path);
  if (native.empty() || exists(native)) return native;
  auto [dir, name] = splitPath(native);
  if (name.empty()) return native;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return native;
  const std::string wanted = lowerAscii(name);
  std::vector<std::string> matches;
  while (dirent* entry = ::readdir(d))
    if (lowerAscii(entry->d_name) == wanted) matches.emplace_back(entry->d_name);
  ::closedir(d);
  if (matches.empty()) return native;
  std::sort(matches.begin(), matches.end());
  return dir + matches.front();
}

bool fileExists(std::string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  if (statName(resolvePath(path), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

// ---- File ----------------------------------------------------------------------------------

File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    kind_ = other.kind_;
    writable_ = other.writable_;
    readable_ = other.readable_;
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    bufferPos_ = other.bufferPos_;
    eof_ = other.eof_;
    directFd_ = other.directFd_;
    reopens_ = other.reopens_;
    other.fd_ = -1;
    other.directFd_ = kDirectUnknown;
  }
  return *this;
}

File::~File() { close(); }

void setLookOnly(bool on) { lookOnly = on; }

File File::open(std::string_view path, OpenKind kind) {
  File f;
  f.kind_ = kind;
  f.path_ = resolvePath(path);
  struct stat st {};
  // What is not a regular file is never opened: a FIFO would hold the open, a device could
  // act on it.
  if (kind == OpenKind::Output) removeLeftover(f.path_);
  else if (statName(f.path_, &st) == 0 && !S_ISREG(st.st_mode)) notARegularFile();
  const int flags = openFlags(kind);
  f.writable_ = (flags & O_ACCMODE) != O_RDONLY;
  f.readable_ = (flags & O_ACCMODE) != O_WRONLY;
  int used = flags;
  f.fd_ = openOnce(f.path_, flags);
  if (f.fd_ < 0 && lookOnly && kind == OpenKind::RandomAccess && errno == EACCES &&
      ::faccessat(AT_FDCWD, f.path_.c_str(), W_OK, AT_EACCESS) == 0) {
    // The door gets a write-only descriptor there: a descriptor that may neither read nor
    // write fails the first read just as that one does, and opens nothing for writing.
    used = O_PATH;
    f.fd_ = ::open(f.path_.c_str(), O_PATH | O_CLOEXEC);
    f.writable_ = false;
    f.readable_ = false;
  }
  if (f.fd_ < 0 && kind == OpenKind::RandomAccess && refused(errno) && !lookOnly) {
    // Read-and-write refused: take what the file allows.
    used = O_WRONLY | O_CREAT;
    f.fd_ = openOnce(f.path_, used);
    f.readable_ = false;
    if (f.fd_ < 0 && refused(errno)) {
      used = O_RDONLY;
      f.fd_ = openOnce(f.path_, used);
      f.writable_ = false;
      f.readable_ = true;
    }
  }
  if (f.fd_ < 0) fail(errno, f.path_);
  for (int stale = 0; ::fstat(f.fd_, &st) != 0; ++stale) {
    if (errno != ESTALE || stale >= kStaleRetries) fail(errno, f.path_);
    ::close(f.fd_);
    f.fd_ = openOnce(f.path_, used);
    if (f.fd_ < 0) fail(errno, f.path_);
  }
  if (!S_ISREG(st.st_mode)) notARegularFile();  // f closes it
  const int status = ::fcntl(f.fd_, F_GETFL);
  if (status >= 0) (void)::fcntl(f.fd_, F_SETFL, status & ~O_NONBLOCK);
  return f;
}

File File::createOwn(std::string_view path) {
  File f;
  f.kind_ = OpenKind::Output;
  f.path_ = nativePath(path);
  f.writable_ = true;
  f.fd_ = openOnce(f.path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (f.fd_ < 0) fail(errno, f.path_);
  const int status = ::fcntl(f.fd_, F_GETFL);
  if (status >= 0) (void)::fcntl(f.fd_, F_SETFL, status & ~O_NONBLOCK);
  f.lockRange(0, 0, 0);
  return f;
}

bool File::linked() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) failOnOpenFile(errno, path_);
  return st.st_nlink > 0;
}

bool File::fill() {
  if (eof_) return false;
  if (!readable_) notPermitted(path_, true);
  buffer_.erase(0, bufferPos_);
  bufferPos_ = 0;
  char chunk[65536];
  ssize_t n;
  while (true) {
    int err = takeFault(FaultPoint::Read);
    if (err == 0) {
      n = ::read(fd_, chunk, sizeof chunk);
      if (n >= 0) break;
      err = errno;
    }
    if (err == EINTR) continue;
    if (!reopenForReading(err)) failOnOpenFile(err, path_);
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// A file only read whose read answers ESTALE, or ENOENT after a good open, was replaced
// under its name on a network file system's server (or its handle went stale there): the
// name is opened again and the read goes on where it stood. Files written are not, as
// what was written through the old handle is not in the new file.
bool File::reopenForReading(int err) {
  if ((err != ESTALE && err != ENOENT) || writable_ || !readable_ || kind_ == OpenKind::RandomAccess) return false;
  if (++reopens_ > kStaleRetries) return false;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  const int fd = openOnce(path_, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (at > 0 && ::lseek(fd, at, SEEK_SET) != at)) {
    ::close(fd);
    return false;
  }
  ::close(fd_);
  fd_ = fd;
  return true;
}

// Two scans that each take many bytes a step: a search for any byte of a set goes byte by byte.
std::size_t lineEndFrom(const std::string& buffer, std::size_t from) {
  const char* const begin = buffer.data() + from;
  const std::size_t size = buffer.size() - from;
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', size));
  const std::size_t beforeLf = lf ? static_cast<std::size_t>(lf - begin) : size;
  const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', beforeLf));
  if (cr) return from + static_cast<std::size_t>(cr - begin);
  return lf ? from + beforeLf : std::string::npos;
}

bool File::readLinePiece(std::string& piece, std::size_t limit, bool& whole) {
  piece.clear();
  whole = true;
  bool any = false;
  if (limit == 0) limit = 1;
  while (true) {
    if (bufferPos_ >= buffer_.size() && !fill()) return any;
    any = true;
    const std::size_t end = lineEndFrom(buffer_, bufferPos_);
    const std::size_t available = (end == std::string::npos ? buffer_.size() : end) - bufferPos_;
    const std::size_t room = limit - piece.size();
    if (available > room) {
      piece.append(buffer_, bufferPos_, room);
      bufferPos_ += room;
      whole = false;
      return true;
    }
    piece.append(buffer_, bufferPos_, available);
    bufferPos_ += available;
    if (end == std::string::npos) continue;
    stepPastLineEnd(buffer_, bufferPos_, end, [this] { fill(); });
    return true;
  }
}

bool File::readLine(std::string& line, std::size_t limit) {
  bool whole = true;
  if (!readLinePiece(line, limit, whole)) return false;
  std::string skipped;
  while (!whole) readLinePiece(skipped, kLineLimit, whole);
  return true;
}

bool File::atEnd() { return bufferPos_ >= buffer_.size() && !fill(); }

void File::write(std::string_view bytes) {
  if (!writable_) notPermitted(path_, false);
  while (!bytes.empty()) {
    if (int err = takeFault(FaultPoint::Write)) failOnOpenFile(err, path_);
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failOnOpenFile(errno, path_);
    }
    auto written = static_cast<std::size_t>(n);
    // An appended item that did not go out whole would leave half a line for the next
    // append to join: the part that went out is cut off again, and the disk is full.
    if ((kind_ == OpenKind::Append && written < bytes.size()) || written == 0) {
      if (kind_ == OpenKind::Append) cutOffAppended(written);
      reportFileFailure({FileFailure::Cause::NoRoom, 0, path_, true});
    }
    bytes.remove_prefix(written);
  }
}

// The append just made ends where the file offset now stands. It is cut off only while
// the file still ends there: what another node appended after it stays.
void File::cutOffAppended(std::size_t written) {
  if (written == 0) return;
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  if (end < static_cast<off_t>(written) || ::fstat(fd_, &st) != 0 || st.st_size != end) return;
  (void)!::ftruncate(fd_, end - static_cast<off_t>(written));
}

std::int64_t File::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) failOnOpenFile(errno, path_);
  return st.st_size;
}

std::string File::readAt(std::int64_t offset, std::size_t length) {
  // A file the door may write but not read: an access right, not a device failure.
  if (!readable_) notPermitted(path_, true);
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    int err = takeFault(FaultPoint::Read);
    ssize_t n = -1;
    if (err == 0) {
      n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
      if (n < 0) err = errno;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      if (!reopenForReading(err)) failOnOpenFile(err, path_);
      continue;
    }
    if (n == 0) break;  // past the end: the rest reads as zero bytes
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// A record that cannot go out whole (the disk or the file size limit reached part-way)
// gets its old bytes back over the part that did, so it is the old record or the new one,
// never a mix; a file the write had made longer is cut back to its old length.
void File::writeAt(std::int64_t offset, std::string_view bytes) {
  if (!writable_) notPermitted(path_, false);  // opened read-only: EBADF
  struct stat st {};
  const bool sized = ::fstat(fd_, &st) == 0;
  std::string old(bytes.size(), '\0');
  ssize_t got;
  do got = ::pread(fd_, old.data(), old.size(), static_cast<off_t>(offset));
  while (got < 0 && errno == EINTR);
  old.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::size_t done = 0;
  // Judged by what the file now holds, not by what the failed call said went out: a write
  // carried out but answered with an error counts no byte.
  auto undo = [&] {
    std::string now(bytes.size(), '\0');
    ssize_t n;
    do n = ::pread(fd_, now.data(), now.size(), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    now.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!old.empty() && now.substr(0, old.size()) != old) {
      do n = ::pwrite(fd_, old.data(), old.size(), static_cast<off_t>(offset));
      while (n < 0 && errno == EINTR);
    }
    struct stat after {};
    if (sized && ::fstat(fd_, &after) == 0 && after.st_size > st.st_size) {
      int rc;
      do rc = ::ftruncate(fd_, st.st_size);
      while (rc != 0 && errno == EINTR);
    }
  };
  while (done < bytes.size()) {
    int err = takeFault(FaultPoint::Write);
    ssize_t n = -1;
    if (err == 0) {
      n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                   static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
    }
    if (err != 0) {
      undo();
      failOnOpenFile(err, path_);
    }
    if (n == 0) {
      undo();
      reportFileFailure({FileFailure::Cause::NoRoom, 0, path_, true});
    }
    done += static_cast<std::size_t>(n);
  }
}

void File::truncateTo(std::int64_t length) {
  int rc;
  do rc = ::ftruncate(fd_, static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) failOnOpenFile(errno, path_);
}

void File::sync() {
  if (int err = takeFault(FaultPoint::Sync)) failOnOpenFile(err, path_);
  if (syncRetrying(fd_) != 0) failOnOpenFile(errno, path_);
}

void File::takeModeAndOwnerOf(std::string_view path) {
  struct stat st {};
  const std::string source = resolvePath(path);
  if (statName(source, &st) != 0) failOnOpenFile(errno, source);
  // The owner only root may give; the group where the door's user belongs to it.
  if (::fchown(fd_, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
  // A copy the host could no longer read the way it read the old file must not replace it.
  if (int err = takeFault(FaultPoint::ChangeMode)) failOnOpenFile(err, path_);
  int rc;
  do rc = ::fchmod(fd_, st.st_mode & 07777);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) failOnOpenFile(errno, path_);
}

FileIdentity File::identity() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) failOnOpenFile(errno, path_);
  return identityFrom(st);
}

FileIdentity File::freshIdentity() {
  struct statx sx {};
  int rc;
  do rc = ::statx(fd_, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == ENOSYS || errno == EINVAL)) return identity();
  if (rc != 0) failOnOpenFile(errno, path_);
  return {static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino,
          static_cast<std::int64_t>(sx.stx_size),
          static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec};
}

namespace {

constexpr std::size_t kDirectAlign = 4096;

// Pages of their own, given back as soon as the read is done: from the heap, an aligned
// block would leave the heap's dirty pages larger for the rest of the run.
struct AlignedBuffer {
  void* data = nullptr;
  std::size_t size = 0;
  explicit AlignedBuffer(std::size_t bytes) : size(bytes) {
    data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) data = nullptr;
  }
  ~AlignedBuffer() {
    if (data) ::munmap(data, size);
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

}  // namespace

std::string File::readUncached(std::int64_t offset, std::size_t length) {
  if (!readable_) notPermitted(path_, true);
  if (directFd_ == kDirectUnknown) {
    // The same file opened anew for reading past the cache: no name is looked up again.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int fd;
    do fd = ::open(self.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    directFd_ = fd >= 0 ? fd : kDirectNone;
  }
  std::string out;
  if (directFd_ >= 0) {
    const std::int64_t start = offset - offset % static_cast<std::int64_t>(kDirectAlign);
    const std::size_t span = static_cast<std::size_t>(offset - start) + length;
    const std::size_t rounded = (span + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    AlignedBuffer buffer(rounded);
    std::size_t got = 0;
    bool direct = buffer.data != nullptr;
    while (direct && got < rounded) {
      if (int err = takeFault(FaultPoint::Read)) failOnOpenFile(err, path_);
      const ssize_t n = ::pread(directFd_, static_cast<char*>(buffer.data) + got, rounded - got,
                                static_cast<off_t>(start + static_cast<std::int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      // A file system that takes direct reads only of other sizes: the cache is dropped instead.
      if (n < 0 && errno == EINVAL) {
        direct = false;
        break;
      }
      if (n < 0) failOnOpenFile(errno, path_);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      // A short read below an aligned size is the end of the file.
      if (got % kDirectAlign != 0) break;
    }
    if (direct) {
      const std::size_t skip = static_cast<std::size_t>(offset - start);
      if (got > skip) out.assign(static_cast<char*>(buffer.data) + skip, std::min(length, got - skip));
      return out;
    }
    ::close(directFd_);
    directFd_ = kDirectNone;
  }
  // No direct reads here: this machine's clean pages of the file are dropped, so the read
  // that follows asks the file system.
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  out = readAt(offset, length);
  const std::int64_t size = this->size();
  const std::int64_t have = std::max<std::int64_t>(0, std::min<std::int64_t>(static_cast<std::int64_t>(length), size - offset));
  out.resize(static_cast<std::size_t>(have));
  return out;
}

// Under the caller's lock nothing else writes the file, so what it holds past `end` after
// a failed write is this write's own doing.
std::size_t File::ownBytesAt(std::int64_t end, std::string_view bytes) {
  const std::int64_t size = freshIdentity().size;
  if (size <= end) return 0;
  const std::size_t there = static_cast<std::size_t>(std::min<std::int64_t>(size - end, static_cast<std::int64_t>(bytes.size())));
  const std::string held = readUncached(end, there);
  std::size_t same = 0;
  while (same < held.size() && held[same] == bytes[same]) ++same;
  return same;
}

void File::appendAt(std::int64_t end, std::string_view bytes) {
  if (!writable_) notPermitted(path_, false);
  std::size_t done = 0;
  int interrupted = 0;
  auto cutBack = [&] {
    int rc;
    do rc = ::ftruncate(fd_, static_cast<off_t>(end));
    while (rc != 0 && errno == EINTR);
  };
  while (done < bytes.size()) {
    bool carriedOut = false;
    int err = takeFault(FaultPoint::Write, &carriedOut);
    ssize_t n = -1;
    if (err == 0 || carriedOut) {
      n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(end + static_cast<std::int64_t>(done)));
      if (n < 0) err = errno;
      else if (err != 0) n = -1;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      cutBack();
      reportFileFailure({FileFailure::Cause::NoRoom, 0, path_, true});
    }
    // The write was answered with an error, yet a network file system (or a signal after
    // the data went out) may have carried it out: the file itself says how much went out.
    std::size_t there = 0;
    try {
      there = ownBytesAt(end, bytes);
    } catch (...) {
      there = done;  // the file cannot be asked: only what was counted went out
    }
    if (there >= bytes.size()) return;  // all of it is there: done, not to be made twice
    done = there;
    if ((err == EINTR || err == EAGAIN) && ++interrupted <= kStaleRetries) continue;
    cutBack();  // a part is never left for the next append to join
    failOnOpenFile(err, path_);
  }
}

// Other doors hold such a lock only for the read, write and sync of one record, so a short
// wait is enough; one held longer belongs to a door that hangs, and is not waited out.
void File::lockRange(std::int64_t offset, std::int64_t length, int timeoutMs) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  if (int err = takeFault(FaultPoint::Lock)) failOnOpenFile(err, path_);
  timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) return;
    const int e = errno;
    if (e == EINTR) continue;
    // A file system without such locks: the write goes on as it always did.
    if (e == EINVAL || e == ENOLCK || e == ENOTSUP || e == EOPNOTSUPP) return;
    if (e != EAGAIN && e != EACCES) failOnOpenFile(e, path_);
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= timeoutMs) notPermitted(path_, true);  // locked by another door
    timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

void File::unlockRange(std::int64_t offset, std::int64_t length) noexcept {
  if (fd_ < 0) return;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  while (::fcntl(fd_, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  if (directFd_ >= 0) ::close(directFd_);
  directFd_ = kDirectUnknown;
  reopens_ = 0;
  fd_ = -1;
  writable_ = false;
  readable_ = false;
  buffer_.clear();
  bufferPos_ = 0;
  eof_ = false;
}

// ---- Directory operations --------------------------------------------------------------

std::string followLinks(std::string_view path) {
  const std::string native = nativePath(path);
  char* real = ::realpath(native.c_str(), nullptr);
  if (!real) return native;
  std::string out(real);
  std::free(real);
  return out;
}

std::string directoryPart(std::string_view path) { return splitPath(nativePath(path)).first; }

std::string ownTemporaryName(std::string_view path) {
  std::uint64_t word = 0;
  ssize_t got;
  do got = ::getrandom(&word, sizeof word, 0);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof word)) {
    // No entropy call: time, process and address still differ between two doors at once.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    word ^= static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(now.tv_sec) ^
            (static_cast<std::uint64_t>(::getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&now);
  }
  static const char digits[] = "0123456789abcdef";
  std::string suffix(16, '0');
  for (int i = 15; i >= 0; --i, word >>= 4) suffix[static_cast<std::size_t>(i)] = digits[word & 15];
  return std::string(path) + "." + suffix;
}

namespace {

// The decimal number text holds, whole, or -1.
long wholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stol(std::string(text));
}

// A temporary's suffix: sixteen hex digits, or an older door's process id.
bool temporarySuffix(std::string_view text) {
  return !text.empty() && text.size() <= 16 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A read lock on the whole file, which the writer's write lock refuses: true when taken.
// Where the file system has no such locks, nothing can prove a writer alive: a file left
// untouched for an hour is taken for a leftover (no write-back takes that long).
bool takeLeftoverLock(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  do rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno != EINVAL && errno != ENOLCK && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && ::time(nullptr) - st.st_mtim.tv_sec > 3600;
}

int openForLook(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::vector<DropTemporary> dropTemporariesIn(std::string_view dir, std::optional<int> node) {
  std::vector<DropTemporary> found;
  std::string base(dir.empty() ? "." : dir);
  if (base.back() != '/') base += '/';
  DIR* d = ::opendir(base.c_str());
  if (!d) return found;
  const std::string prefix = "info$$$$.";
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (lowerAscii(name).rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string::npos) continue;
    const long n = wholeNumber(std::string_view(rest).substr(0, dot));
    if (n < 0 || !temporarySuffix(std::string_view(rest).substr(dot + 1)) || (node && n != *node)) continue;
    struct stat st {};
    if (::lstat((base + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({base + name, static_cast<int>(n)});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const DropTemporary& a, const DropTemporary& b) { return a.path < b.path; });
  return found;
}

Leftover removeUnlessInUse(std::string_view path) {
  const std::string native = nativePath(path);
  const int fd = openForLook(native);
  if (fd < 0) return errno == ENOENT ? Leftover::Gone : Leftover::InUse;
  Leftover result = Leftover::InUse;
  struct stat held {}, named {};
  if (takeLeftoverLock(fd) && ::fstat(fd, &held) == 0) {
    // Under the lock: the name must still be this file, not a new one that took it.
    if (::lstat(native.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      result = Leftover::Gone;
    } else if (int err = takeFault(FaultPoint::Remove)) {
      ::close(fd);
      fail(err, native);
    } else {
      int rc;
      do rc = ::unlink(native.c_str());
      while (rc != 0 && errno == EINTR);
      if (rc != 0 && errno != ENOENT) {
        const int e = errno;
        ::close(fd);
        fail(e, native);
      }
      result = rc == 0 ? Leftover::Removed : Leftover::Gone;
    }
  }
  ::close(fd);
  return result;
}

bool plainFileAt(std::string_view path) {
  struct stat st {};
  const std::string native = nativePath(path);
  return !native.empty() && ::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool inUseByAnother(std::string_view path) {
  const int fd = openForLook(nativePath(path));
  if (fd < 0) return false;
  const bool free = takeLeftoverLock(fd);
  ::close(fd);
  return !free;
}

void removeFile(std::string_view path) {
  std::string native = resolvePath(path);
  if (int err = takeFault(FaultPoint::Remove)) fail(err, native);
  int rc;
  do rc = ::unlink(native.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) fail(errno, native);
}

void renameFile(std::string_view from, std::string_view to) {
  std::string source = resolvePath(from);
  std::string target = resolvePath(to);
  if (int err = takeFault(FaultPoint::Rename)) failOnOpenFile(err, source);
  struct stat moved {};
  const bool known = ::lstat(source.c_str(), &moved) == 0;
  int rc = ::rename(source.c_str(), target.c_str());
  if (rc == 0) return;
  int err = errno;
  // What the target now is tells whether the rename was made, whatever the call answered.
  auto done = [&] {
    struct stat to {}, left {};
    return known && ::lstat(target.c_str(), &to) == 0 && to.st_dev == moved.st_dev && to.st_ino == moved.st_ino &&
           ::lstat(source.c_str(), &left) != 0 && errno == ENOENT;
  };
  while (err == EINTR && !done()) {
    rc = ::rename(source.c_str(), target.c_str());
    if (rc == 0) return;
    err = errno;
  }
  if (done()) return;
  failOnOpenFile(err, source);
}

std::optional<FileIdentity> identityOf(std::string_view path) {
  struct stat st {};
  if (statName(resolvePath(path), &st) != 0) return std::nullopt;
  return identityFrom(st);
}

FileIdentity identityFrom(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void syncDirectoryOf(std::string_view path) {
  const std::string part = splitPath(nativePath(path)).first;
  const std::string dir = part.empty() ? std::string(".") : part;
  // A directory the door may search and write but not list (mode 0311) cannot be opened
  // without O_PATH, which cannot sync: the rename is then as durable as the system makes it.
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, dir);
  int rc = syncRetrying(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename is then as durable as they allow.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) fail(err, dir);
}

void changeDirectory(std::string_view path) {
  std::string native = nativePath(path);
  if (int err = takeFault(FaultPoint::ChangeDirectory)) fail(err, native);
  // The last component is a directory too: anything missing on the way is "path not found".
  if (native.empty() || ::chdir(native.c_str()) != 0) {
    const int e = native.empty() ? ENOENT : errno;
    if (e == ENOENT) reportFileFailure({FileFailure::Cause::NoDirectory, e, native, false});
    fail(e, native);
  }
}

std::string workingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) fail(errno, ".");
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

bool directoryMissingOnTheWay(std::string_view path) {
  std::string at = nativePath(path);
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) break;
    // The name is there; only a link can still lead on to a missing directory.
    if (!S_ISLNK(st.st_mode)) return false;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n <= 0) return false;
    target.resize(static_cast<std::size_t>(n));
    if (target[0] != '/') target = splitPath(at).first + target;
    at = target;
  }
  const std::string dir = splitPath(at).first;
  if (dir.empty()) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

void injectFault(FaultPoint point, int nth, int err, int times, bool carriedOut) {
  faults[static_cast<std::size_t>(point)] = Fault{nth < 1 ? 1 : nth, err, times, carriedOut};
}

void clearFaults() { faults.fill(Fault{}); }

}  // namespace tavrin
