#pragma once
// The real door started as BBS software starts a native door, on descriptors of the
// test's own (a socket pair, two pipes), with the caller's end read back as plain bytes;
// and a sysop's watcher attached to that headless node.
#include <functional>
#include <string>

#include "platform/watch_console.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {

// The door in the host directory for node 1, `in` and `out` as its standard input and
// output; the pty it runs on is only its controlling terminal and standard error.
PtyProcess startDoorOn(const DoorDir& dir, int in, int out);

// The caller's end of a line that is no terminal: what the door sent, until end of file.
struct FdCaller {
  FdCaller(int in, int out) : in(in), out(out) {}
  int in;   // what the caller types goes in here
  int out;  // what the door sends comes out here
  std::string got;
  bool ended = false;

  void write(const std::string& bytes);
  // Takes what has come within ms; false once the door's side has closed.
  bool pump(int ms);
  // Waits until text has come (after `from`); false when the door closed or time ran out.
  bool saw(const std::string& text, std::size_t from = 0);
  // Waits until the door's side has closed.
  bool endOfFile();
};

// Attaches a watcher once the door serves its node, feeding `pump` meanwhile.
bool attachWatcher(WatchClient& watcher, const DoorDir& dir, const std::function<void()>& pump);
// Follows the watcher's screen, feeding `pump` meanwhile, until done() holds; false when
// the time is up or the door dropped the watcher.
bool watchUntil(WatchClient& watcher, const std::function<bool()>& done, const std::function<void()>& pump,
                int timeoutMs);
// The watcher's screen shows text on some row.
bool watcherShows(WatchClient& watcher, const std::string& text, const std::function<void()>& pump);

}  // namespace tavrin::test
