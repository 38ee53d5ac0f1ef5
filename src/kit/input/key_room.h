#pragma once
// The key room: keys typed ahead and keys a pause found waiting.
// Private to the kit: a door sees it as s.keys, a name only.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/keys.h"
#include "tavrin/session.h"

namespace tavrin {

namespace detail {

// Input: keys typed ahead, and local keys a pause found waiting (oldest first).
struct KeyRoom {
  std::string keyBuffer;
  std::deque<std::string> heldKeys;
  // Bytes read from the caller's line and not yet given as keys (a byte that ended an
  // escape sequence it was not part of), oldest first.
  std::deque<unsigned char> lineBytes;
  // An escape sequence being read, and when its ESC came (monotonic ms).
  std::string sequence;
  std::int64_t sequenceSince = 0;
  bool afterCr = false;  // a LF or NUL right after CR belongs to its Enter
  // The caller's minutes left when the wait began, moved by F1 and F2: the idle measure.
  std::int16_t idleReference = 0;
  bool inactivityWarned = false;
  // A wait ran to its end with nothing come since the heap's free pages last went back.
  bool idleSinceMemoryFreed = false;
  // The SysOp keys by scan code. atOnce: served at once also while a send waits for room;
  // endsVisit: the send gives up what it holds first.
  struct SysOpKey {
    std::function<void(Session&)> action;
    bool atOnce = false;
    bool endsVisit = false;
  };
  std::map<int, SysOpKey> sysOpKeys;
  bool sysOpKeysReady = false;
  std::vector<std::pair<Key, std::function<void(Session&)>>> hotKeys;
};

}  // namespace detail

}  // namespace tavrin
