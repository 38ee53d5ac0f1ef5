#include "tavrin/testing/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrin::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

int millisLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

SteadyClock::time_point deadlineIn(int ms) {
  return SteadyClock::now() + std::chrono::milliseconds(ms);
}

void applyEnvironment(const PtyOptions& options) {
  if (options.clearEnv) clearenv();
  for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
  for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
}

[[noreturn]] void childFails(const char* what) {
  std::fprintf(stderr, "pty child: %s: %s\r\n", what, std::strerror(errno));
  _exit(127);
}

// Every source is first copied above every number wanted, so that placing one descriptor
// never closes another one still to be placed.
void placeDescriptors(const std::vector<std::pair<int, int>>& wanted) {
  int above = 3;
  for (const auto& [from, to] : wanted) above = std::max({above, from + 1, to + 1});
  std::vector<int> copies;
  for (const auto& [from, to] : wanted) {
    const int copy = fcntl(from, F_DUPFD_CLOEXEC, above);
    if (copy < 0) childFails("placing a descriptor");
    copies.push_back(copy);
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (dup2(copies[i], wanted[i].second) < 0) childFails("placing a descriptor");
  }
  for (int copy : copies) close(copy);
}

}  // namespace

PtyProcess PtyProcess::start(const std::function<void()>& inChild, const PtyOptions& options) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  termios modes{};
  termios* modesPtr = nullptr;
  if (options.raw) {
    cfmakeraw(&modes);
    cfsetispeed(&modes, B38400);
    cfsetospeed(&modes, B38400);
    modesPtr = &modes;
  }
  std::fflush(nullptr);  // the child must not write the test's buffered output again
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, modesPtr, &size);
  if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    applyEnvironment(options);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
      childFails("chdir");
    }
    placeDescriptors(options.descriptors);
    if (options.beforeStart) options.beforeStart();
    inChild();
    _exit(0);
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return PtyProcess(pid, master);
}

PtyProcess::PtyProcess(pid_t pid, int master)
    : pid_(pid), master_(master), pidFd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

PtyProcess PtyProcess::run(const std::function<int()>& body, const PtyOptions& options) {
  return start(
      [&body] {
        int code = 125;
        try {
          code = body();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "pty child: %s\r\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "pty child: unknown exception\r\n");
        }
        std::fflush(nullptr);
        _exit(code);
      },
      options);
}

PtyProcess PtyProcess::exec(const std::string& path, const std::vector<std::string>& args,
                            const PtyOptions& options) {
  // Built before the fork: the child only calls exec.
  std::vector<std::string> argStrings;
  argStrings.push_back(path);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  return start(
      [&] {
        std::vector<char*> argv;
        for (auto& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        execve(path.c_str(), argv.data(), environ);
        childFails("exec");
      },
      options);
}

PtyProcess::PtyProcess(PtyProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      master_(std::exchange(other.master_, -1)),
      pidFd_(std::exchange(other.pidFd_, -1)),
      status_(std::move(other.status_)),
      closed_(other.closed_),
      unread_(std::move(other.unread_)),
      transcript_(std::move(other.transcript_)),
      served_(std::move(other.served_)) {}

PtyProcess& PtyProcess::operator=(PtyProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    master_ = std::exchange(other.master_, -1);
    pidFd_ = std::exchange(other.pidFd_, -1);
    status_ = std::move(other.status_);
    closed_ = other.closed_;
    unread_ = std::move(other.unread_);
    transcript_ = std::move(other.transcript_);
    served_ = std::move(other.served_);
  }
  return *this;
}

PtyProcess::~PtyProcess() { release(); }

void PtyProcess::release() {
  if (pid_ > 0 && !status_) kill(SIGKILL);
  if (master_ >= 0) close(master_);
  if (pidFd_ >= 0) close(pidFd_);
  master_ = -1;
  pidFd_ = -1;
  pid_ = -1;
}

void PtyProcess::write(std::string_view bytes) {
  if (master_ < 0 && !bytes.empty()) throw std::runtime_error("pty write: the terminal was hung up");
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The child is not reading: keep its output moving so neither side stalls.
      pump(-1, true);
      continue;
    }
    throw std::runtime_error(std::string("pty write: ") + std::strerror(errno));
  }
}

void PtyProcess::serveAlongside(int fd, std::function<void()> onReadable) {
  served_.push_back({fd, std::move(onReadable)});
}

bool PtyProcess::pump(int waitMs, bool writable) {
  const bool reading = master_ >= 0 && !closed_;
  const bool watchingEnd = pidFd_ >= 0 && !status_;
  std::vector<pollfd> fds;
  if (reading) fds.push_back({master_, static_cast<short>(POLLIN | (writable ? POLLOUT : 0)), 0});
  if (watchingEnd) fds.push_back({pidFd_, POLLIN, 0});
  for (const Served& s : served_) fds.push_back({s.fd, POLLIN, 0});
  // Without a descriptor for the child's end, look for it now and then.
  if (pidFd_ < 0 && !status_ && (waitMs < 0 || waitMs > 10)) waitMs = 10;
  int ready;
  do {
    ready = poll(fds.data(), fds.size(), waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;

  std::size_t at = reading ? 1 : 0;
  if (watchingEnd && fds[at++].revents != 0) reap(false);
  // A handler may serve more alongside: take the list as it stood when polled. One whose
  // peer has gone for good (hung up, nothing left to read) is served once more, then left.
  const std::vector<Served> served = served_;
  for (const Served& s : served) {
    const short revents = fds[at++].revents;
    if (revents == 0) continue;
    s.onReadable();
    if ((revents & POLLIN) == 0) {
      std::erase_if(served_, [&](const Served& x) { return x.fd == s.fd; });
    }
  }
  if (!reading || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    // EIO: every descriptor of the child's side is closed and all it wrote has been read
    // (the kernel hands over what was still buffered before it reports this).
    closed_ = true;
    return false;
  }
  unread_.append(buffer, static_cast<std::size_t>(n));
  transcript_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string PtyProcess::readChunk(int waitMs) {
  if (unread_.empty() && !closed_) pump(waitMs);
  return std::exchange(unread_, {});
}

std::string PtyProcess::readFor(int ms) {
  std::string out = std::exchange(unread_, {});
  const auto deadline = deadlineIn(ms);
  for (int left = ms; left > 0; left = millisLeft(deadline)) {
    // Once the terminal is drained only what is served alongside can come: wait on it.
    if (drained()) pump(left);
    else out += readChunk(left);
  }
  for (std::string chunk = readChunk(0); !chunk.empty(); chunk = readChunk(0)) out += chunk;
  return out;
}

ReadResult PtyProcess::readUntil(std::string_view needle, int timeoutMs) {
  ReadResult result;
  const auto deadline = deadlineIn(timeoutMs);
  for (;;) {
    const auto found = result.bytes.find(needle);
    if (found != std::string::npos) {
      const auto end = found + needle.size();
      unread_ = result.bytes.substr(end) + unread_;
      result.bytes.resize(end);
      result.matched = true;
      return result;
    }
    if (drained()) return result;
    const std::string chunk = readChunk(millisLeft(deadline));
    result.bytes += chunk;
    if (chunk.empty() && millisLeft(deadline) == 0) return result;
  }
}

ReadResult PtyProcess::readUntil(const std::function<bool(std::string_view)>& done,
                                 int timeoutMs) {
  ReadResult result;
  const auto deadline = deadlineIn(timeoutMs);
  for (;;) {
    const std::string chunk = readChunk(millisLeft(deadline));
    result.bytes += chunk;
    if (!chunk.empty() && done(chunk)) {
      result.matched = true;
      return result;
    }
    if (chunk.empty() && (drained() || millisLeft(deadline) == 0)) {
      // A last look: the state may already be there without new bytes.
      result.matched = done({});
      return result;
    }
  }
}

bool PtyProcess::waitFor(const std::function<bool()>& ready, int timeoutMs) {
  const auto deadline = deadlineIn(timeoutMs);
  while (!ready()) {
    const int left = millisLeft(deadline);
    if (left == 0) return false;
    pump(left);
  }
  return true;
}

bool PtyProcess::waitUntilReading(int timeoutMs) {
  const auto deadline = deadlineIn(timeoutMs);
  // The kernel tells no one when a process begins to wait, so its state is looked at
  // between short waits for its output (which must keep flowing, or it would never wait).
  while (!sleepsReadingTerminal()) {
    if (millisLeft(deadline) == 0 || status_) return false;
    pump(1);
  }
  return true;
}

namespace {

// Process pid sleeps in a read of the terminal named slave, or in a poll that waits to
// read it.
bool sleepsReading(const std::string& pid, std::string_view slave, short events = POLLIN) {
  const std::string proc = "/proc/" + pid;
  const auto isTerminal = [&](long fd) {
    char target[128];
    const std::string link = proc + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == slave;
  };
  // "running", or the number of the system call it sleeps in and its arguments.
  std::ifstream syscallFile(proc + "/syscall");
  std::string line;
  if (!std::getline(syscallFile, line)) return false;
  std::istringstream fields(line);
  long number = -1;
  unsigned long args[3] = {};
  if (!(fields >> number >> std::hex >> args[0] >> args[1] >> args[2])) return false;
  if (number == SYS_read) return events == POLLIN && isTerminal(static_cast<long>(args[0]));
  bool polls = number == SYS_ppoll;
#ifdef SYS_poll
  polls = polls || number == SYS_poll;
  // A poll with no time to wait only looks (is a key waiting?); one caught in it, held up
  // for a moment in the kernel on a busy machine, is not waiting for a key.
  if (number == SYS_poll && static_cast<int>(args[2]) == 0) return false;
#endif
  if (!polls || args[1] == 0 || args[1] > 64) return false;
  // What it polls for, read from its memory.
  std::vector<pollfd> fds(args[1]);
  const std::string memPath = proc + "/mem";
  const int mem = open(memPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  const std::size_t size = fds.size() * sizeof(pollfd);
  bool read = pread(mem, fds.data(), size, static_cast<off_t>(args[0])) == static_cast<ssize_t>(size);
  if (read && number == SYS_ppoll && args[2] != 0) {
    timespec wait{};
    read = pread(mem, &wait, sizeof wait, static_cast<off_t>(args[2])) == static_cast<ssize_t>(sizeof wait) &&
           (wait.tv_sec != 0 || wait.tv_nsec != 0);
  }
  close(mem);
  if (!read) return false;
  for (const pollfd& p : fds) {
    if (p.fd >= 0 && (p.events & events) != 0 && isTerminal(p.fd)) return true;
  }
  return false;
}

}  // namespace

bool processSleepsReading(pid_t pid, const std::string& terminal) {
  return pid > 0 && sleepsReading(std::to_string(pid), terminal);
}

bool processSleepsWriting(pid_t pid, const std::string& terminal) {
  return pid > 0 && sleepsReading(std::to_string(pid), terminal, POLLOUT);
}

bool PtyProcess::sleepsReadingTerminal() const {
  if (pid_ <= 0 || master_ < 0 || status_) return false;
  char slave[128];
  if (ptsname_r(master_, slave, sizeof slave) != 0) return false;
  // Nothing typed may wait unread, nor be on its way: a poll of the child's side moves
  // what is still in transit into its input queue before it looks.
  const int side = open(slave, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (side < 0) return false;
  pollfd typed{side, POLLIN, 0};
  const int pending = poll(&typed, 1, 0);
  close(side);
  if (pending != 0) return false;
  // The child, or what it started (a shell runs the program it was given as its child).
  std::vector<std::string> family = {std::to_string(pid_)};
  for (std::size_t i = 0; i < family.size() && family.size() < 64; ++i) {
    if (sleepsReading(family[i], slave)) return true;
    std::ifstream children("/proc/" + family[i] + "/task/" + family[i] + "/children");
    for (std::string child; children >> child;) family.push_back(child);
  }
  return false;
}

void PtyProcess::resize(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(master_, TIOCSWINSZ, &size);
}

bool PtyProcess::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  status_ = status;
  return true;
}

std::optional<ExitStatus> PtyProcess::waitForExit(int timeoutMs) {
  const auto deadline = deadlineIn(timeoutMs);
  // Both are needed: the child's end alone leaves its last output possibly unread, and a
  // closed terminal alone may come before the child has been reaped.
  while (!(reap(false) && closed_)) {
    const int left = millisLeft(deadline);
    if (left == 0) break;
    pump(left);
  }
  return status_;
}

void PtyProcess::hangUp() {
  if (master_ >= 0) close(master_);
  master_ = -1;
  closed_ = true;
}

bool PtyProcess::running() { return pid_ > 0 && !reap(false); }

void PtyProcess::kill(int sig) {
  if (pid_ <= 0 || status_) return;
  // forkpty makes the child a session (and group) leader: its group is ours to end. Just
  // after the fork it may not lead its group yet; then it is the only one to end.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
  if (sig == SIGKILL) reap(true);
}

ExtraTerminal::ExtraTerminal() {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

ExtraTerminal::~ExtraTerminal() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void ExtraTerminal::onto(int fd) const {
  if (dup2(slave_, fd) < 0) childFails("dup2");
}

void ExtraTerminal::started() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

std::string ExtraTerminal::drain(int timeoutMs) {
  std::string out;
  const auto deadline = deadlineIn(timeoutMs);
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN)) return out;  // EIO: every holder has closed it
    const int left = millisLeft(deadline);
    if (left == 0) return out;
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, left);
  }
}

}  // namespace tavrin::test
