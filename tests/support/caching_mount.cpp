/*
 * Starts a FUSE server process for a shared directory, waits for its mount to show up, and gives
 * out a function that moves a child into its own mount namespace with that mount laid over the
 * shared path. The constructor records a failed setup step as text in reason_, and the destructor
 * takes down whichever of mount, server and directory were reached.
 */
#include "support/caching_mount.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrin::test {

namespace {

// The fifth field of a mountinfo line is the mount point: in "36 35 0:40 / /var/tmp/pwfuseab12cd
// rw" it is the path after the lone slash.
bool mountedAt(const std::string& point) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, at;
    if (fields >> id >> parent >> device >> root >> at && at == point) return true;
  }
  return false;
}

}  // namespace

CachingMount::CachingMount(const std::string& shared) : shared_(shared) {
#ifndef PARWICK_FUSE_PASSTHROUGH
  reason_ = "the tests were built without libfuse3 (scripts/install-deps installs libfuse3-dev)";
  return;
#else
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = std::string("no /dev/fuse to use: ") + std::strerror(errno);
    return;
  }
  char point[] = "/var/tmp/pwfuseXXXXXX";
  if (::mkdtemp(point) == nullptr) {
    reason_ = std::string("no mount point: ") + std::strerror(errno);
    return;
  }
  point_ = point;
  server_ = ::fork();
  if (server_ == 0) {
    ::execl(PARWICK_FUSE_PASSTHROUGH, PARWICK_FUSE_PASSTHROUGH, shared_.c_str(), point_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the mount is there, or the server has given up (no right to mount here).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!mountedAt(point_)) {
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      // Already reaped, so the destructor must not signal or wait on this number, which the system
      // may reuse.
      server_ = -1;
      reason_ = "the FUSE client could not mount " + point_ + " (exit " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      reason_ = "the FUSE client never mounted " + point_;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A process must be able to have a mount namespace of its own here, as the doors will.
  const pid_t probe = ::fork();
  if (probe == 0) {
    // Run in a forked probe because unshare would otherwise change the test process itself; a
    // failed step exits with 126, which the parent sees as non-zero.
    inMachine()();
    ::_exit(0);
  }
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    reason_ = "a process cannot have a mount namespace of its own here (no right to unshare and bind)";
#endif
}

CachingMount::~CachingMount() {
  // A lazy detach succeeds even while something still uses the mount.
  if (!point_.empty() && mountedAt(point_)) (void)::umount2(point_.c_str(), MNT_DETACH);
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    int status = 0;
    ::waitpid(server_, &status, 0);
  }
  if (!point_.empty()) ::rmdir(point_.c_str());
}

std::function<void()> CachingMount::inMachine() const {
  const std::string point = point_, shared = shared_;
  return [point, shared] {
    char cwd[4096];
    const bool here = ::getcwd(cwd, sizeof cwd) != nullptr;
    // A new namespace may inherit shared propagation, so everything is made private first;
    // otherwise the bind could spread back and cover the shared directory for other processes.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(point.c_str(), shared.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::fprintf(stderr, "cannot start on the machine of %s: %s\n", point.c_str(), std::strerror(errno));
      ::_exit(126);
    }
    // The working directory was the shared directory's own; now it is the client's.
    if (here && ::chdir(cwd) != 0) ::_exit(126);
  };
}

}  // namespace tavrin::test
