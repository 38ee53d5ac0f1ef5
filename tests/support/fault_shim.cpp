// Preloaded into the real door by end-to-end tests (LD_PRELOAD): the write-side system
// calls the door makes on files under the directories PARWICK_TEST_FAULT_DIRS names
// (colon-separated, absolute) are counted, the error log TAVRIN.ERR aside. Counted are
// opens for writing and opens of directories, and on the descriptors these give write,
// pwrite, fsync, fdatasync, fchmod, fchown, ftruncate and close; and rename and unlink of
// such a file. PARWICK_TEST_FAULT_TRACE names a file that gets one line a counted call,
// "<call> <file name>". PARWICK_TEST_FAULT="<call> <file name> <n> <errno>" makes the nth
// such call on a file of that name fail with that errno, once, and traces "fired" (a name
// ending in '*' is a prefix; a failed close still closes, as on Linux). The call "anywrite"
// is write or pwrite. A fifth word "after" makes the call all the same and only answers
// with the error, as a network file system's retransmit or a late signal does. When the
// fault names a read-side call ("openr", a read-only open; "read", "pread"), read-only
// opens under those directories and reads on counted descriptors are counted too.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFd = 4096;
char tracked[kMaxFd][64];  // the counted file's last name component, "" when not counted
long matched = 0;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenAt = int (*)(int, const char*, int, ...);
using Write = ssize_t (*)(int, const void*, size_t);
using PWrite = ssize_t (*)(int, const void*, size_t, off_t);
using IntFd = int (*)(int);
using FChmod = int (*)(int, mode_t);
using FChown = int (*)(int, uid_t, gid_t);
using FTruncate = int (*)(int, off_t);
using Rename = int (*)(const char*, const char*);
using Unlink = int (*)(const char*);

// Copies as much of text as fits, always ended.
void copyCut(char* out, size_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// The path made absolute against the working directory.
void absolute(const char* path, char* out, size_t size) {
  if (path[0] == '/') {
    copyCut(out, size, path);
    return;
  }
  char cwd[2048];
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  copyCut(out, size, cwd);
  const size_t used = std::strlen(out);
  if (used + 1 < size) {
    out[used] = '/';
    copyCut(out + used + 1, size - used - 1, path);
  }
}

// The last component, a directory's final separators left out.
const char* lastName(const char* path) {
  static char name[256];
  size_t end = std::strlen(path);
  while (end > 1 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  size_t n = end - start < sizeof name - 1 ? end - start : sizeof name - 1;
  std::memcpy(name, path + start, n);
  name[n] = '\0';
  return name;
}

bool underWatchedDirs(const char* path) {
  const char* dirs = std::getenv("PARWICK_TEST_FAULT_DIRS");
  if (dirs == nullptr) return false;
  char full[4096];
  absolute(path, full, sizeof full);
  if (std::strcmp(lastName(full), "TAVRIN.ERR") == 0) return false;
  const char* p = dirs;
  while (*p != '\0') {
    const char* end = std::strchr(p, ':');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n > 0 && std::strncmp(full, p, n) == 0 && (full[n] == '/' || full[n] == '\0')) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

void trace(const char* call, const char* name) {
  const char* file = std::getenv("PARWICK_TEST_FAULT_TRACE");
  if (file == nullptr) return;
  static Write rawWrite = real<Write>("write");
  static OpenAt rawOpen = real<OpenAt>("openat");
  const int fd = rawOpen(AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%s %s\n", call, name);
  if (n > 0) (void)rawWrite(fd, line, static_cast<size_t>(n));
  static IntFd rawClose = real<IntFd>("close");
  rawClose(fd);
}

bool nameMatches(const char* wanted, const char* name) {
  const size_t n = std::strlen(wanted);
  if (n > 0 && wanted[n - 1] == '*') return std::strncmp(wanted, name, n - 1) == 0;
  return std::strcmp(wanted, name) == 0;
}

bool callMatches(const char* wanted, const char* call) {
  if (std::strcmp(wanted, "anywrite") == 0) return std::strcmp(call, "write") == 0 || std::strcmp(call, "pwrite") == 0;
  return std::strcmp(wanted, call) == 0;
}

// Whether the fault asked for is on the read side, which is counted only then.
bool readSideFault() {
  const char* spec = std::getenv("PARWICK_TEST_FAULT");
  char wantedCall[32];
  if (spec == nullptr || std::sscanf(spec, "%31s", wantedCall) != 1) return false;
  return std::strcmp(wantedCall, "openr") == 0 || std::strcmp(wantedCall, "read") == 0 ||
         std::strcmp(wantedCall, "pread") == 0;
}

// Counts a call; the errno it must fail with, or 0. *after: the call is to be made first.
int count(const char* call, const char* name, bool* after = nullptr) {
  trace(call, name);
  const char* spec = std::getenv("PARWICK_TEST_FAULT");
  if (spec == nullptr) return 0;
  char wantedCall[32], wantedName[128], when[16] = "";
  long nth = 0;
  int err = 0;
  if (std::sscanf(spec, "%31s %127s %ld %d %15s", wantedCall, wantedName, &nth, &err, when) < 4) return 0;
  if (!callMatches(wantedCall, call) || !nameMatches(wantedName, name)) return 0;
  if (++matched != nth) return 0;
  trace("fired", name);
  if (after != nullptr) *after = std::strcmp(when, "after") == 0;
  return err;
}

const char* trackedName(int fd) { return fd >= 0 && fd < kMaxFd && tracked[fd][0] != '\0' ? tracked[fd] : nullptr; }

int openCounted(int dirfd, const char* path, int flags, mode_t mode) {
  static OpenAt rawOpen = real<OpenAt>("openat");
  const bool writeSide = (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 || (flags & O_DIRECTORY) != 0;
  if ((!writeSide && !readSideFault()) || dirfd != AT_FDCWD || !underWatchedDirs(path))
    return rawOpen(dirfd, path, flags, mode);
  char full[4096];
  absolute(path, full, sizeof full);
  if (int err = count(writeSide ? "open" : "openr", lastName(full))) {
    errno = err;
    return -1;
  }
  const int fd = rawOpen(dirfd, path, flags, mode);
  if (fd >= 0 && fd < kMaxFd) copyCut(tracked[fd], sizeof tracked[fd], lastName(full));
  return fd;
}

mode_t modeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// A counted call on a descriptor: the error it must fail with, or 0.
int onFd(const char* call, int fd, bool* after = nullptr) {
  const char* name = trackedName(fd);
  return name != nullptr ? count(call, name, after) : 0;
}

using Read = ssize_t (*)(int, void*, size_t);
using PRead = ssize_t (*)(int, void*, size_t, off_t);

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openCounted(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openCounted(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openCounted(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  return openCounted(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static Write raw = real<Write>("write");
  bool after = false;
  if (int err = onFd("write", fd, &after)) {
    if (after) (void)raw(fd, buf, n);
    errno = err;
    return -1;
  }
  return raw(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static PWrite raw = real<PWrite>("pwrite");
  bool after = false;
  if (int err = onFd("pwrite", fd, &after)) {
    if (after) (void)raw(fd, buf, n, offset);
    errno = err;
    return -1;
  }
  return raw(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  static PWrite raw = real<PWrite>("pwrite64");
  bool after = false;
  if (int err = onFd("pwrite", fd, &after)) {
    if (after) (void)raw(fd, buf, n, offset);
    errno = err;
    return -1;
  }
  return raw(fd, buf, n, offset);
}

ssize_t read(int fd, void* buf, size_t n) {
  static Read raw = real<Read>("read");
  if (trackedName(fd) != nullptr && readSideFault()) {
    if (int err = onFd("read", fd)) {
      errno = err;
      return -1;
    }
  }
  return raw(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  static PRead raw = real<PRead>("pread");
  if (trackedName(fd) != nullptr && readSideFault()) {
    if (int err = onFd("pread", fd)) {
      errno = err;
      return -1;
    }
  }
  return raw(fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  static PRead raw = real<PRead>("pread64");
  if (trackedName(fd) != nullptr && readSideFault()) {
    if (int err = onFd("pread", fd)) {
      errno = err;
      return -1;
    }
  }
  return raw(fd, buf, n, offset);
}

int fsync(int fd) {
  static IntFd raw = real<IntFd>("fsync");
  if (int err = onFd("fsync", fd)) {
    errno = err;
    return -1;
  }
  return raw(fd);
}

int fdatasync(int fd) {
  static IntFd raw = real<IntFd>("fdatasync");
  if (int err = onFd("fdatasync", fd)) {
    errno = err;
    return -1;
  }
  return raw(fd);
}

int fchmod(int fd, mode_t mode) {
  static FChmod raw = real<FChmod>("fchmod");
  if (int err = onFd("fchmod", fd)) {
    errno = err;
    return -1;
  }
  return raw(fd, mode);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  static FChown raw = real<FChown>("fchown");
  if (int err = onFd("fchown", fd)) {
    errno = err;
    return -1;
  }
  return raw(fd, uid, gid);
}

int ftruncate(int fd, off_t length) {
  static FTruncate raw = real<FTruncate>("ftruncate");
  if (int err = onFd("ftruncate", fd)) {
    errno = err;
    return -1;
  }
  return raw(fd, length);
}

int ftruncate64(int fd, off_t length) {
  static FTruncate raw = real<FTruncate>("ftruncate64");
  if (int err = onFd("ftruncate", fd)) {
    errno = err;
    return -1;
  }
  return raw(fd, length);
}

int close(int fd) {
  static IntFd raw = real<IntFd>("close");
  const int err = onFd("close", fd);
  if (fd >= 0 && fd < kMaxFd) tracked[fd][0] = '\0';
  const int rc = raw(fd);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return rc;
}

int rename(const char* from, const char* to) {
  static Rename raw = real<Rename>("rename");
  if (underWatchedDirs(from)) {
    char full[4096];
    absolute(from, full, sizeof full);
    if (int err = count("rename", lastName(full))) {
      errno = err;
      return -1;
    }
  }
  return raw(from, to);
}

int unlink(const char* path) {
  static Unlink raw = real<Unlink>("unlink");
  if (underWatchedDirs(path)) {
    char full[4096];
    absolute(path, full, sizeof full);
    if (int err = count("unlink", lastName(full))) {
      errno = err;
      return -1;
    }
  }
  return raw(path);
}

}  // extern "C"
