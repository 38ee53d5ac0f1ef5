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
// opens under those directories and reads on counted descriptors are counted too; when it
// names "unlinkat", unlinkat of a name in a directory under them (the watch socket's). The
// fifth word may also be "done" (as "after"), "hup" (the door is sent SIGHUP, then the
// call is made), "stop" (the door stops itself with SIGSTOP until the test sends SIGCONT,
// then the call is made) or "hupfail" (SIGHUP, then the call fails). PARWICK_TEST_RECORD
// names a file that gets each counted call that changed a file, once made, with what it
// wrote, for a test to build the states a crash could leave:
// "<call> <inode> <offset> <length> <path>[ <path>]\n<data>\n".
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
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
char trackedPath[kMaxFd][512];  // and its whole path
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
using UnlinkAt = int (*)(int, const char*, int);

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

void recordCall(const char* call, unsigned long inode, long long offset, const void* data, size_t length,
                const char* path, const char* path2 = nullptr) {
  const char* file = std::getenv("PARWICK_TEST_RECORD");
  if (file == nullptr) return;
  static Write rawWrite = real<Write>("write");
  static OpenAt rawOpen = real<OpenAt>("openat");
  static IntFd rawClose = real<IntFd>("close");
  const int fd = rawOpen(AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char head[1200];
  const int n = std::snprintf(head, sizeof head, "%s %lu %lld %zu %s%s%s\n", call, inode, offset, length, path,
                              path2 != nullptr ? " " : "", path2 != nullptr ? path2 : "");
  static char buffer[1 << 16];
  if (n > 0 && static_cast<size_t>(n) + length + 1 <= sizeof buffer) {
    std::memcpy(buffer, head, static_cast<size_t>(n));
    size_t used = static_cast<size_t>(n);
    if (length > 0) std::memcpy(buffer + used, data, length);
    used += length;
    buffer[used++] = '\n';
    (void)rawWrite(fd, buffer, used);  // one write: the record survives a kill whole or not at all
  }
  rawClose(fd);
}

unsigned long inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// Where a write on fd lands: the end for an append.
long long offsetFor(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
  return static_cast<long long>(::lseek(fd, 0, SEEK_CUR));
}

const char* pathOf(int fd) { return fd >= 0 && fd < kMaxFd ? trackedPath[fd] : ""; }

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

enum class How { Fail, Done, HangUp, Stop, HangUpFail };
How how = How::Fail;

// Counts a call; the errno it must fail with, or 0 (and `how`). *after: the call is to be
// made first.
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
  const bool made = std::strcmp(when, "after") == 0 || std::strcmp(when, "done") == 0;
  if (after != nullptr) *after = made;
  how = made                                   ? How::Done
        : std::strcmp(when, "hup") == 0        ? How::HangUp
        : std::strcmp(when, "stop") == 0       ? How::Stop
        : std::strcmp(when, "hupfail") == 0    ? How::HangUpFail
                                               : How::Fail;
  if (how == How::HangUpFail) ::raise(SIGHUP);
  if (how == How::HangUp || how == How::Stop) {
    ::raise(how == How::HangUp ? SIGHUP : SIGSTOP);
    if (after != nullptr) *after = false;
    return 0;
  }
  return err;
}

// The call's answer under a fault: made or not as `how` says, then the error.
template <typename R, typename F>
R faulted(int err, R failed, F&& call) {
  if (err == 0) return call();
  if (how == How::Done) (void)call();
  errno = err;
  return failed;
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
  if (fd >= 0 && fd < kMaxFd) {
    copyCut(tracked[fd], sizeof tracked[fd], lastName(full));
    copyCut(trackedPath[fd], sizeof trackedPath[fd], full);
    if (writeSide && (flags & O_DIRECTORY) == 0) recordCall("open", inodeOf(fd), 0, nullptr, 0, full);
  }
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
  return faulted(onFd("write", fd), ssize_t{-1}, [&] {
    const bool counted = trackedName(fd) != nullptr;
    const long long at = counted ? offsetFor(fd) : 0;
    const ssize_t r = raw(fd, buf, n);
    if (counted && r > 0) recordCall("write", inodeOf(fd), at, buf, static_cast<size_t>(r), pathOf(fd));
    return r;
  });
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static PWrite raw = real<PWrite>("pwrite");
  return faulted(onFd("pwrite", fd), ssize_t{-1}, [&] {
    const ssize_t r = raw(fd, buf, n, offset);
    if (trackedName(fd) != nullptr && r > 0)
      recordCall("write", inodeOf(fd), static_cast<long long>(offset), buf, static_cast<size_t>(r), pathOf(fd));
    return r;
  });
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  static PWrite raw = real<PWrite>("pwrite64");
  return faulted(onFd("pwrite", fd), ssize_t{-1}, [&] {
    const ssize_t r = raw(fd, buf, n, offset);
    if (trackedName(fd) != nullptr && r > 0)
      recordCall("write", inodeOf(fd), static_cast<long long>(offset), buf, static_cast<size_t>(r), pathOf(fd));
    return r;
  });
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
  return faulted(onFd("fsync", fd), -1, [&] {
    const int r = raw(fd);
    if (trackedName(fd) != nullptr && r == 0) recordCall("fsync", inodeOf(fd), 0, nullptr, 0, pathOf(fd));
    return r;
  });
}

int fdatasync(int fd) {
  static IntFd raw = real<IntFd>("fdatasync");
  return faulted(onFd("fdatasync", fd), -1, [&] {
    const int r = raw(fd);
    if (trackedName(fd) != nullptr && r == 0) recordCall("fsync", inodeOf(fd), 0, nullptr, 0, pathOf(fd));
    return r;
  });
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
  return faulted(onFd("ftruncate", fd), -1, [&] {
    const int r = raw(fd, length);
    if (trackedName(fd) != nullptr && r == 0)
      recordCall("truncate", inodeOf(fd), static_cast<long long>(length), nullptr, 0, pathOf(fd));
    return r;
  });
}

int ftruncate64(int fd, off_t length) {
  static FTruncate raw = real<FTruncate>("ftruncate64");
  return faulted(onFd("ftruncate", fd), -1, [&] {
    const int r = raw(fd, length);
    if (trackedName(fd) != nullptr && r == 0)
      recordCall("truncate", inodeOf(fd), static_cast<long long>(length), nullptr, 0, pathOf(fd));
    return r;
  });
}

int close(int fd) {
  static IntFd raw = real<IntFd>("close");
  const int err = onFd("close", fd);
  if (fd >= 0 && fd < kMaxFd) {
    tracked[fd][0] = '\0';
    trackedPath[fd][0] = '\0';
  }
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
    char fullTo[4096];
    absolute(to, fullTo, sizeof fullTo);
    return faulted(count("rename", lastName(full)), -1, [&] {
      const int r = raw(from, to);
      if (r == 0) recordCall("rename", 0, 0, nullptr, 0, full, fullTo);
      return r;
    });
  }
  return raw(from, to);
}

int unlink(const char* path) {
  static Unlink raw = real<Unlink>("unlink");
  if (underWatchedDirs(path)) {
    char full[4096];
    absolute(path, full, sizeof full);
    return faulted(count("unlink", lastName(full)), -1, [&] {
      const int r = raw(path);
      if (r == 0) recordCall("unlink", 0, 0, nullptr, 0, full);
      return r;
    });
  }
  return raw(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static UnlinkAt raw = real<UnlinkAt>("unlinkat");
  const char* spec = std::getenv("PARWICK_TEST_FAULT");
  if (spec == nullptr || std::strncmp(spec, "unlinkat ", 9) != 0) return raw(dirfd, path, flags);
  // The directory's own path, from the descriptor, so the name can be judged as a path.
  char dir[2048];
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  const ssize_t n = dirfd == AT_FDCWD ? -1 : readlink(link, dir, sizeof dir - 1);
  char full[4096];
  if (n > 0) {
    dir[n] = '\0';
    std::snprintf(full, sizeof full, "%s/%s", dir, path);
  } else {
    absolute(path, full, sizeof full);
  }
  if (!underWatchedDirs(full)) return raw(dirfd, path, flags);
  bool after = false;
  if (int err = count("unlinkat", lastName(full), &after)) {
    if (after) (void)raw(dirfd, path, flags);
    errno = err;
    return -1;
  }
  return raw(dirfd, path, flags);
}

}  // extern "C"
