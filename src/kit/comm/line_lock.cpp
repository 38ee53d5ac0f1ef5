#include "kit/comm/line_lock.h"

#include "kit/comm/serial_device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tavrin {
namespace {

std::string realDevice(const std::string& device) {
  char resolved[PATH_MAX];
  std::string path = ::realpath(device.c_str(), resolved) != nullptr ? std::string(resolved) : device;
  if (path != "/dev/tty") return path;
  // The controlling terminal: locked by its own name, as every other program names it.
  unsigned long rdev = 0;
  if (!terminalDeviceNumber(path, rdev)) return path;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    char name[PATH_MAX];
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev && ttyname_r(fd, name, sizeof name) == 0 &&
        std::string_view(name) != "/dev/tty")
      return name;
  }
  return path;
}

// The process id a lock file names: ASCII (HDB), or the four binary bytes of old UUCP.
pid_t lockOwner(const std::string& path, bool& present) {
  present = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  present = true;
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n == 4 && (buf[0] < ' ' || buf[0] > '~')) {
    int binary = 0;
    std::memcpy(&binary, buf, 4);
    return binary;
  }
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 1));
  std::string state;
  long ppid = 0;
  fields >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

bool isAncestor(pid_t pid) {
  for (pid_t p = getppid(), n = 0; p > 1 && n < 4096; p = parentOf(p), ++n)
    if (p == pid) return true;
  return false;
}

std::string commandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return name;
}

}  // namespace

std::string lineLockName(const std::string& device) {
  std::string name = realDevice(device);
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  else if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name)
    if (c == '/') c = '_';
  return name.empty() ? std::string() : "LCK.." + name;
}

LineLockState inspectLineLock(const std::string& directory, const std::string& device) {
  LineLockState state;
  const std::string name = lineLockName(device);
  if (name.empty() || directory.empty()) return state;
  state.path = directory + "/" + name;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    state.directoryMissing = true;
    return state;
  }
  bool present = false;
  const pid_t owner = lockOwner(state.path, present);
  if (!present) return state;
  if (owner == getpid() || running(owner)) {
    state.holder = owner;
    state.holderName = commandName(owner);
    state.ancestor = owner != getpid() && isAncestor(owner);
  } else {
    state.stale = true;
  }
  return state;
}

bool removeStaleLineLock(const std::string& directory, const std::string& path) {
  // Moved aside first and looked at again: a taker who removed the same stale lock a moment
  // ago and linked its own in its place keeps it.
  const std::string aside = directory + "/LSTALE." + std::to_string(getpid());
  if (::rename(path.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  bool present = false;
  const pid_t owner = lockOwner(aside, present);
  const bool live = owner != getpid() && running(owner);
  if (live) (void)::link(aside.c_str(), path.c_str());
  ::unlink(aside.c_str());
  return !live;
}

std::string describeHolder(const LineLockState& state) {
  std::string text = "held by process " + std::to_string(state.holder);
  if (!state.holderName.empty()) text += " (" + state.holderName + ")";
  return text;
}

bool LineLock::take(const std::string& directory, const std::string& device, LineLockState& state) {
  release();
  for (int attempt = 0; attempt < 3; ++attempt) {
    state = inspectLineLock(directory, device);
    if (state.path.empty() || state.directoryMissing) return true;
    if (state.holder == getpid()) return true;  // already this process's
    if (state.holder != 0) return state.ancestor;
    if (state.stale && !removeStaleLineLock(directory, state.path)) {
      // Another taker's, live: it holds the line.
      state = inspectLineLock(directory, device);
      if (state.holder != 0) return state.ancestor;
      continue;
    }
    // Written whole under a name of this process's own, then linked: the lock appears
    // complete or not at all, and two takers never both win.
    const std::string temporary = directory + "/LTMP." + std::to_string(getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return true;  // a directory this user may not write: the line goes unlocked
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
    ::fchmod(fd, 0644);  // readable by every other taker, whatever the umask
    ::close(fd);
    const bool linked = written && ::link(temporary.c_str(), state.path.c_str()) == 0;
    ::unlink(temporary.c_str());
    if (linked) {
      path_ = state.path;
      return true;
    }
    if (!written) return true;
  }
  return state.holder == 0 || state.ancestor;
}

void LineLock::release() {
  if (path_.empty()) return;
  bool present = false;
  if (lockOwner(path_, present) == getpid()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tavrin
