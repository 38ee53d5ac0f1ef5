#include "kit/input/wait.h"
#include "kit/output/output_room.h"
#include "kit/input/key_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"

#include <array>
#include <string>

#include "kit/comm/comm.h"
#include "tavrin/session.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace tavrin {

namespace {

// A door spends most of its visit waiting for keys. Once a wait has run to its end with
// nothing come (the door sat idle), the next long wait first gives the heap's free pages
// back to the system: what start-up and the screens so far used and freed does not stay the
// door's own memory while it waits. A door kept busy never pays for it.
constexpr std::int64_t kLongWaitMs = 2000;

void freeMemoryBeforeLongWait(Session& s, std::int64_t deadline) {
  if (!s.keys.idleSinceMemoryFreed || deadline - s.clock.monotonicMillis() < kLongWaitMs) return;
  s.keys.idleSinceMemoryFreed = false;
  giveBackFreeMemory();
}

}  // namespace

void waitForInput(Session& s, std::int64_t deadline, bool watchLine) {
  refreshLocal(s);
  sendGathered(s);
  freeMemoryBeforeLongWait(s, deadline);
  std::array<int, 2> sources{s.output.console.waitFd(), watchLine ? s.line.comm.waitFd() : -1};
  s.clock.waitUntil(deadline, sources);
  if (s.clock.monotonicMillis() >= deadline) s.keys.idleSinceMemoryFreed = true;
}

void holdWaitingKeys(Session& s) {
  while (s.output.console.keyPending()) {
    std::string key = s.output.console.readKey();
    if (key.empty()) break;
    s.keys.heldKeys.push_back(std::move(key));
  }
}

std::string readLocalKey(Session& s) {
  if (s.keys.heldKeys.empty()) return s.output.console.readKey();
  std::string key = std::move(s.keys.heldKeys.front());
  s.keys.heldKeys.pop_front();
  return key;
}

void localPause(Session& s, std::int64_t milliseconds, const LineReader& reader) {
  // A key typed before the pause must not end it, or one key would make every later
  // pause take no time: it is taken aside, still first for the next read.
  holdWaitingKeys(s);
  sendGathered(s);
  const bool gather = static_cast<bool>(reader);
  // A caller gone from a socket the BBS handed over by number (or the door connected to):
  // nobody sits at a screen of the door's to read the message, and the BBS that closed it
  // gives the node to the next caller, so the way out goes on at once.
  if (s.exit.carrierHandlerRan && s.line.lineMode == LineMode::Driver && s.line.callerIn != 0) milliseconds = 0;
  const std::int64_t deadline = s.clock.monotonicMillis() + milliseconds;
  while (s.clock.monotonicMillis() < deadline) {
    if (s.output.console.keyPending() || hangupRequested() || sysopTerminalLost(s)) break;
    if (gather && s.line.comm.isOpen()) {
      const LineTaken taken = reader(*s.line.comm.line());
      if (taken == LineTaken::Done) break;
      // A caller who never stops sending is read in bounded shares, the time looked at
      // between them.
      if (taken == LineTaken::More) continue;
    }
    waitForInput(s, deadline, gather);
  }
  refreshLocal(s);
}

}  // namespace tavrin
