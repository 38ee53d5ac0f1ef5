#pragma once
// The line's UUCP lock, as getty, cu, minicom and DOS emulators take it: a file
// LCK..<device> in the system's lock directory holding the owner's process id in ASCII
// (ten columns and a newline). A lock whose process no longer runs is stale and taken over;
// one held by the door's own ancestor (a getty that started the login chain) is left as it
// is, the line being the door's to use.
#include <sys/types.h>

#include <string>

namespace tavrin {

struct LineLockState {
  std::string path;          // the lock file for the device ("" when there is no name for it)
  pid_t holder = 0;          // the live process that holds it, 0 for none
  std::string holderName;    // its command name, "" when unknown
  bool ancestor = false;     // that process is one of the door's ancestors
  bool stale = false;        // a lock is there, of a process that no longer runs
  bool directoryMissing = false;
};

// The lock file's name for a device: "LCK..ttyUSB0" for /dev/ttyUSB0 (links resolved), the
// rest of a path under /dev with '/' as '_' ("LCK..pts_3").
std::string lineLockName(const std::string& device);
// What stands at the device's lock now, without taking it.
LineLockState inspectLineLock(const std::string& directory, const std::string& device);
// Removes a lock found stale; false, the lock left in place, when a live taker's lock has
// replaced it since it was looked at.
bool removeStaleLineLock(const std::string& directory, const std::string& path);
// "held by process 123 (cu)".
std::string describeHolder(const LineLockState& state);

class LineLock {
 public:
  LineLock() = default;
  ~LineLock() { release(); }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;
  // Takes the device's lock (a stale one taken over). False when another live process,
  // not an ancestor, holds it: `state` says which. A directory that is missing or cannot
  // be written leaves the line unlocked, and is true.
  bool take(const std::string& directory, const std::string& device, LineLockState& state);
  // Removes the lock file while it is still this process's.
  void release();
  // Takes over what other holds.
  void adopt(LineLock& other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  // The path of a lock this process holds, "" for none.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavrin
