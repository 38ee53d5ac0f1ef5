#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin/errors.h"

namespace tavrin {

namespace {

// ---- Fault injection (tests run as root, so permissions cannot make calls fail) --------

struct Fault {
  int countdown = 0;  // the failing call's position, counting down
  int err = 0;
  int times = 0;      // failures still to come
};

std::array<Fault, 7> faults{};

// The errno the call now made at point must fail with, or 0.
int takeFault(FaultPoint point) {
  Fault& f = faults[static_cast<std::size_t>(point)];
  if (f.times <= 0) return 0;
  if (f.countdown > 1) {
    --f.countdown;
    return 0;
  }
  int err = f.err;
  if (--f.times == 0) f = Fault{};
  return err;
}

[[noreturn]] void fail(int err, std::string_view path) { throw KitError{errorNumberFor(err, path)}; }

// A FIFO, device, socket or directory where a file should be: the file cannot be had, like
// a directory in its place.
[[noreturn]] void notARegularFile() { throw KitError{err::kPathFileAccess}; }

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

// Non-blocking, so a FIFO cannot hold the open; no terminal becomes the door's own.
int openOnce(const std::string& path, int flags) {
  if (int err = takeFault(FaultPoint::Open)) {
    errno = err;
    return -1;
  }
  const mode_t mode = (flags & O_EXCL) ? 0600 : 0666;
  int fd = -1;
  // A look leaves the access time alone where it may (the owner or root).
  bool noAccessTime = lookOnly;
  while (true) {
    fd = ::open(path.c_str(), flags | (noAccessTime ? O_NOATIME : 0) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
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

bool refused(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// A file left under a name that is about to be created anew goes, unfollowed; anything
// else there (a directory, a FIFO) stays, and the exclusive create then fails.
void removeLeftover(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    (void)::unlink(path.c_str());
}

// A missing name: 76 when a directory on its way is missing, following the links its last
// component makes on the way to the file it names.
std::int16_t missingName(const std::string& path, int depth = 0) {
  struct stat st {};
  if (depth < 40 && ::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return err::kFileNotFound;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return err::kFileNotFound;
    target.resize(static_cast<std::size_t>(n));
    if (target[0] != '/') target = splitPath(path).first + target;
    return missingName(target, depth + 1);
  }
  const std::string dir = splitPath(path).first;
  if (dir.empty()) return err::kFileNotFound;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err::kPathNotFound;
  return err::kFileNotFound;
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
  if (::stat(resolvePath(path).c_str(), &st) != 0) return false;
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
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    bufferPos_ = other.bufferPos_;
    eof_ = other.eof_;
    other.fd_ = -1;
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
  else if (::stat(f.path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) notARegularFile();
  const int flags = openFlags(kind);
  f.writable_ = (flags & O_ACCMODE) != O_RDONLY;
  f.fd_ = openOnce(f.path_, flags);
  if (f.fd_ < 0 && lookOnly && kind == OpenKind::RandomAccess && errno == EACCES &&
      ::faccessat(AT_FDCWD, f.path_.c_str(), W_OK, AT_EACCESS) == 0) {
    // The door gets a write-only descriptor there: a descriptor that may neither read nor
    // write fails the first read just as that one does, and opens nothing for writing.
    f.fd_ = ::open(f.path_.c_str(), O_PATH | O_CLOEXEC);
    f.writable_ = false;
  }
  if (f.fd_ < 0 && kind == OpenKind::RandomAccess && refused(errno) && !lookOnly) {
    // Read-and-write refused: take what the file allows.
    f.fd_ = openOnce(f.path_, O_WRONLY | O_CREAT);
    if (f.fd_ < 0 && refused(errno)) {
      f.fd_ = openOnce(f.path_, O_RDONLY);
      f.writable_ = false;
    }
  }
  if (f.fd_ < 0) fail(errno, f.path_);
  if (::fstat(f.fd_, &st) != 0) fail(errno, f.path_);
  if (!S_ISREG(st.st_mode)) notARegularFile();  // f closes it
  const int status = ::fcntl(f.fd_, F_GETFL);
  if (status >= 0) (void)::fcntl(f.fd_, F_SETFL, status & ~O_NONBLOCK);
  return f;
}

bool File::fill() {
  if (eof_) return false;
  buffer_.erase(0, bufferPos_);
  bufferPos_ = 0;
  char chunk[65536];
  ssize_t n;
  while (true) {
    if (int err = takeFault(FaultPoint::Read)) fail(err, path_);
    n = ::read(fd_, chunk, sizeof chunk);
    if (n >= 0) break;
    if (errno != EINTR) fail(errno, path_);
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool File::readLinePiece(std::string& piece, std::size_t limit, bool& whole) {
  piece.clear();
  whole = true;
  bool any = false;
  if (limit == 0) limit = 1;
  while (true) {
    if (bufferPos_ >= buffer_.size() && !fill()) return any;
    any = true;
    const std::size_t end = buffer_.find_first_of("\r\n", bufferPos_);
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
    bufferPos_ = end + 1;
    if (buffer_[end] == '\r') {
      // CR LF counts as one line end, also when the LF comes in the next chunk.
      if (bufferPos_ >= buffer_.size()) fill();
      if (bufferPos_ < buffer_.size() && buffer_[bufferPos_] == '\n') ++bufferPos_;
    }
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
  if (!writable_) throw KitError{err::kPermissionDenied};
  while (!bytes.empty()) {
    if (int err = takeFault(FaultPoint::Write)) fail(err, path_);
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path_);
    }
    auto written = static_cast<std::size_t>(n);
    // An appended item that did not go out whole would leave half a line for the next
    // append to join: the part that went out is cut off again, and the disk is full.
    if ((kind_ == OpenKind::Append && written < bytes.size()) || written == 0) {
      if (kind_ == OpenKind::Append) cutOffAppended(written);
      throw KitError{err::kDiskFull};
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
  if (::fstat(fd_, &st) != 0) fail(errno, path_);
  return st.st_size;
}

std::string File::readAt(std::int64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    if (int err = takeFault(FaultPoint::Read)) fail(err, path_);
    ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path_);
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
  if (!writable_) throw KitError{err::kPermissionDenied};  // opened read-only: EBADF
  struct stat st {};
  const bool sized = ::fstat(fd_, &st) == 0;
  std::string old(bytes.size(), '\0');
  const ssize_t got = ::pread(fd_, old.data(), old.size(), static_cast<off_t>(offset));
  old.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::size_t done = 0;
  auto undo = [&] {
    if (done == 0) return;
    const std::size_t back = std::min(done, old.size());
    if (back > 0) (void)!::pwrite(fd_, old.data(), back, static_cast<off_t>(offset));
    if (sized && offset + static_cast<std::int64_t>(done) > st.st_size) (void)!::ftruncate(fd_, st.st_size);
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
      fail(err, path_);
    }
    if (n == 0) {
      undo();
      throw KitError{err::kDiskFull};
    }
    done += static_cast<std::size_t>(n);
  }
}

void File::sync() {
  if (int err = takeFault(FaultPoint::Sync)) fail(err, path_);
  if (::fsync(fd_) != 0) fail(errno, path_);
}

void File::takeModeAndOwnerOf(std::string_view path) {
  struct stat st {};
  if (::stat(resolvePath(path).c_str(), &st) != 0) return;
  // The owner only root may give; the group where the door's user belongs to it.
  if (::fchown(fd_, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
  (void)!::fchmod(fd_, st.st_mode & 07777);
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  writable_ = false;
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
  return std::string(path) + "." + std::to_string(::getpid());
}

void removeFile(std::string_view path) {
  std::string native = resolvePath(path);
  if (int err = takeFault(FaultPoint::Remove)) fail(err, native);
  if (::unlink(native.c_str()) != 0) fail(errno, native);
}

void renameFile(std::string_view from, std::string_view to) {
  std::string source = resolvePath(from);
  std::string target = resolvePath(to);
  if (int err = takeFault(FaultPoint::Rename)) fail(err, source);
  if (::rename(source.c_str(), target.c_str()) != 0) fail(errno, source);
}

void syncDirectoryOf(std::string_view path) {
  const std::string part = splitPath(nativePath(path)).first;
  const std::string dir = part.empty() ? std::string(".") : part;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno, dir);
  int rc = ::fsync(fd);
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
    if (e == ENOENT) throw KitError{err::kPathNotFound};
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

std::int16_t errorNumberFor(int e, std::string_view path) {
  switch (e) {
    // A missing directory on the way is "path not found", a missing last name "file not found".
    case ENOENT: return missingName(nativePath(path));
    case ENOTDIR: return err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return err::kPermissionDenied;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
    case EISDIR:
    case ELOOP:
    case ENXIO:   // a FIFO nobody reads
    case EEXIST:  // something not removable where a new file is made
      return err::kPathFileAccess;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return err::kDiskFull;
    case EMFILE:
    case ENFILE: return err::kTooManyFiles;
    case ENAMETOOLONG: return err::kBadFileName;
    default: return err::kDeviceIo;
  }
}

void injectFault(FaultPoint point, int nth, int err, int times) {
  faults[static_cast<std::size_t>(point)] = Fault{nth < 1 ? 1 : nth, err, times};
}

void clearFaults() { faults.fill(Fault{}); }

}  // namespace tavrin
