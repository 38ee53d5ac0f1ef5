#pragma once
// Machines that share one directory, for tests: each a FUSE client of the directory
// (support/fuse_passthrough) whose kernel side caches contents, attributes and names as a
// network file system's client does, while record locks hold between the clients as a
// lock service's do. A process started "on" a machine (inMachine, in the child just before
// its exec) has a mount namespace of its own in which the shared directory, at its usual
// path, is that machine's client.
#include <sys/types.h>

#include <functional>
#include <string>

namespace tavrin::test {

class CachingMount {
 public:
  // Mounts a client of `shared` (an absolute directory) at a fresh mount point outside it.
  explicit CachingMount(const std::string& shared);
  ~CachingMount();
  CachingMount(const CachingMount&) = delete;
  CachingMount& operator=(const CachingMount&) = delete;

  // Empty when the client is mounted; else why not, in words.
  const std::string& unavailable() const { return reason_; }
  // For a child just before its exec: `shared` is this client from then on, also for the
  // child's working directory.
  std::function<void()> inMachine() const;

 private:
  std::string shared_, point_, reason_;
  pid_t server_ = -1;
};

}  // namespace tavrin::test
