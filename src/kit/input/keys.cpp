#include "kit/input/keys.h"
#include "kit/output/output_room.h"
#include "kit/input/key_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"

#include <algorithm>

#include "kit/comm/comm.h"
#include "kit/input/timelimits.h"
#include "kit/input/wait.h"
#include "tavrin/output.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"

namespace tavrin {
namespace {

// Nothing a pass shows or checks changes before the next key, line event or signal, or
// the next fall of the minutes left (the idle count goes by them too), so an empty pass
// sleeps until the first of them. A serial line's carrier detect wakes no descriptor:
// on a device with modem lines the wait still looks at it every whole second.
std::int64_t sequenceDeadline(const Session& s, std::int64_t deadline);
void waitForNextChange(Session& s) {
  // The count this pass brought up to date is shown before the sleep, not a minute later.
  drawStatusLine(s);
  std::int64_t deadline = sequenceDeadline(s, timeLeftFallsAt(s));
  if (s.line.comm.pollsCarrier())
    deadline = std::min(deadline, s.clock.monotonicMillis() + (1000 - s.clock.now().millisecond));
  waitForInput(s, deadline);
}

// A caller who keeps typing keeps the pass from ever waiting, and the grid is otherwise
// shown only before a wait: the sysop's screen and the status line would stand still until
// the caller stops. So a pass that has a key shows it too, a few times a second at most;
// the console sends only what changed.
constexpr std::int64_t kBusyRefreshMs = 250;

void refreshWhileBusy(Session& s) {
  if (s.clock.monotonicMillis() - s.output.lastRefreshMs >= kBusyRefreshMs) refreshLocal(s);
}

// F1 and F2: the idle measure moves with the change, so only clock minutes count as idle.
void shiftTime(Session& s, int change, int low, int high) {
  const int before = s.timeLeft;
  int after = before + change;
  if (after > high) after = high;
  if (after < low) after = low;
  s.timeLeft = static_cast<std::int16_t>(after);
  s.keys.idleReference = static_cast<std::int16_t>(s.keys.idleReference + (after - before));
}

[[noreturn]] void returnCallerToHost(Session& s) {
  s.exit.wayOutReason = WayOutReason::SysOpReturned;
  clearScreen(s);
  printText(s, 15, 0, 0, "The SysOp is Returning you to VARN!!", true);
  localPause(s, 2000);
  exitToHost(s, 1);
}

[[noreturn]] void hangUpCaller(Session& s) {
  s.exit.wayOutReason = WayOutReason::SysOpHungUp;
  sendGathered(s);
  s.line.comm.commSetDtr(0);
  exitToHost(s, 1);
}

std::map<int, detail::KeyRoom::SysOpKey>& sysOpKeys(Session& s) {
  if (!s.keys.sysOpKeysReady) {
    s.keys.sysOpKeysReady = true;
    s.keys.sysOpKeys[kScanF1] = {[](Session& t) { shiftTime(t, 5, -32768, 999); }, true, false};
    s.keys.sysOpKeys[kScanF2] = {[](Session& t) { shiftTime(t, -5, 1, 32767); }, true, false};
    s.keys.sysOpKeys[kScanF3] = {[](Session& t) { returnCallerToHost(t); }, false, true};
    s.keys.sysOpKeys[kScanF4] = {[](Session& t) { hangUpCaller(t); }, false, true};
  }
  return s.keys.sysOpKeys;
}

// The table's entry for a scan code, or null when the code is no SysOp key.
const detail::KeyRoom::SysOpKey* findSysOpKey(Session& s, int code) {
  const auto& table = sysOpKeys(s);
  const auto found = table.find(code);
  return found == table.end() || !found->second.action ? nullptr : &found->second;
}

// A SysOp key on the table is served (true); any other code is not one.
bool serveSysOpKey(Session& s, unsigned char code) {
  const auto* key = findSysOpKey(s, code);
  if (key == nullptr) return false;
  auto action = key->action;  // the action may change the table
  action(s);
  return true;
}

// A hot key is served (true) in place of being given to the wait.
bool serveHotKey(Session& s, const Key& key) {
  for (const auto& [hot, action] : s.keys.hotKeys) {
    if (!(hot == key) || !action) continue;
    auto run = action;
    run(s);
    return true;
  }
  return false;
}

// What the caller typed ahead is dropped without being kept. A caller who never stops
// sending could keep the line waiting for ever, so the discard stops after many times what
// a line's buffers hold; what comes after it is read key by key, with the limits checked.
constexpr std::size_t kTypeAheadLimit = std::size_t{4} << 20;

void discardRemoteInput(Session& s) {
  s.keys.lineBytes.clear();
  s.keys.sequence.clear();
  s.keys.afterCr = false;
  for (std::size_t n = 0; n < kTypeAheadLimit && commCharWaiting(s) != 0; ++n)
    (void)commReadChar(s);
}

// Keys pressed while a send waits: the table's at-once keys (F1, F2) are served then; the
// others stop the send (F3, F4) or wait for it (a door's), and are served when it has
// returned. Other keys are dropped, as type-ahead is. Every key waiting is taken, so the
// wait sleeps again until the next one. Once a way out has begun, a key that ends the
// visit still ends the wait for its last screen (F4 hangs up).
bool serveKeysWhileStalled(Session& s) {
  const bool leaving = s.exit.exitStarted || s.exit.terminating;
  while (s.output.console.keyPending()) {
    const std::string key = s.output.console.readKey();
    if (key.empty()) break;  // a sequence not yet whole: the next wake reads it
    if (key.size() != 2 || key[0] != '\0') continue;
    const auto code = static_cast<unsigned char>(key[1]);
    const auto* found = findSysOpKey(s, code);
    if (found == nullptr) continue;
    if (leaving) {
      if (!found->endsVisit) continue;
      if (Line* line = s.line.comm.line(); line != nullptr) {
        line->stopWaitingForRoom();
        if (code == kScanF4) line->setDtr(false);
      }
      return true;
    }
    if (found->atOnce) {
      serveSysOpKey(s, code);
      drawStatusLine(s);
      refreshLocal(s);
    } else if (found->endsVisit) {
      s.line.stalledSysOpKey = code;
      return true;
    } else if (s.line.stalledSysOpKey == 0) {
      s.line.stalledSysOpKey = code;  // a door's key, served once the send is out
    }
  }
  return false;
}

// The checks of every pass of a key wait: the status line, the minutes, the limits.
void checkTimeRules(Session& s) {
  drawStatusLine(s);
  updateTimeLeft(s, s.timeLeft);
  const TimeRules& rules = s.timeRules;
  if (s.timeLeft < std::max<std::int16_t>(rules.leastMinutesLeft, 1)) timeLimitExit(s, 1);
  const int idle = s.keys.idleReference - s.timeLeft;
  if (rules.inactivityMinutes > 0 && idle >= rules.inactivityMinutes) timeLimitExit(s, 2);
  if (rules.inactivityMinutes > 0 && rules.inactivityWarningMinutes > 0 && !s.keys.inactivityWarned &&
      idle >= std::max(1, rules.inactivityMinutes - rules.inactivityWarningMinutes)) {
    s.keys.inactivityWarned = true;
    s.output.console.bell();
    commSend(s, "\a");
    printText(s, s.currentForeground, s.currentBackground, s.currentBlink, "\r\n" + rules.inactivityWarning, true);
  }
}

void beginWait(Session& s) {
  s.keys.idleReference = s.timeLeft;
  s.keys.inactivityWarned = false;
}

Key named(KeyName name) { return Key{name, 0, false}; }

// A key the local keyboard gives after a NUL, by its scan code.
std::optional<Key> scanKey(unsigned char code) {
  switch (code) {
    case 71: return named(KeyName::Home);
    case 72: return named(KeyName::Up);
    case 73: return named(KeyName::PageUp);
    case 75: return named(KeyName::Left);
    case 77: return named(KeyName::Right);
    case 79: return named(KeyName::End);
    case 80: return named(KeyName::Down);
    case 81: return named(KeyName::PageDown);
    case 82: return named(KeyName::Insert);
    case 83: return named(KeyName::Delete);
    case 133: return named(KeyName::F11);
    case 134: return named(KeyName::F12);
    default: break;
  }
  if (code >= 59 && code <= 68) return named(static_cast<KeyName>(static_cast<int>(KeyName::F1) + code - 59));
  return std::nullopt;
}

// One byte as a key, outside an escape sequence; nothing for a control character the
// kit does not name.
std::optional<Key> byteKey(unsigned char b) {
  if (b == '\r' || b == '\n') return named(KeyName::Enter);
  if (b == 8 || b == 127) return named(KeyName::Backspace);
  if (b == '\t') return named(KeyName::Tab);
  if (b == 27) return named(KeyName::Escape);
  if (b < 0x20) return std::nullopt;
  return Key{KeyName::Character, static_cast<char>(b), false};
}

enum class Sequence { Incomplete, Whole, NotOne };

// The leading number of a CSI's parameters ("15;2" gives 15), or -1 when there is none.
int firstNumber(std::string_view params) {
  int n = -1;
  for (char c : params) {
    if (c < '0' || c > '9') break;
    n = (n < 0 ? 0 : n * 10) + (c - '0');
    if (n > 999) return -1;
  }
  return n;
}

std::optional<Key> csiKey(std::string_view params, char final) {
  const bool plain = params.empty() || params.starts_with("1;") || params == "1";
  switch (final) {
    case 'A': return plain ? std::optional(named(KeyName::Up)) : std::nullopt;
    case 'B': return plain ? std::optional(named(KeyName::Down)) : std::nullopt;
    case 'C': return plain ? std::optional(named(KeyName::Right)) : std::nullopt;
    case 'D': return plain ? std::optional(named(KeyName::Left)) : std::nullopt;
    case 'H': return plain ? std::optional(named(KeyName::Home)) : std::nullopt;
    case 'F': return plain ? std::optional(named(KeyName::End)) : std::nullopt;
    case 'P': return plain ? std::optional(named(KeyName::F1)) : std::nullopt;
    case 'Q': return plain ? std::optional(named(KeyName::F2)) : std::nullopt;
    case 'R': return params.starts_with("1;") ? std::optional(named(KeyName::F3)) : std::nullopt;
    case 'S': return plain ? std::optional(named(KeyName::F4)) : std::nullopt;
    case 'K': return params.empty() ? std::optional(named(KeyName::End)) : std::nullopt;  // ANSI-BBS
    case '@': return params.empty() ? std::optional(named(KeyName::Insert)) : std::nullopt;
    case 'V': return params.empty() ? std::optional(named(KeyName::PageUp)) : std::nullopt;
    case 'U': return params.empty() ? std::optional(named(KeyName::PageDown)) : std::nullopt;
    case '~': break;
    default: return std::nullopt;
  }
  switch (firstNumber(params)) {
    case 1: case 7: return named(KeyName::Home);
    case 2: return named(KeyName::Insert);
    case 3: return named(KeyName::Delete);
    case 4: case 8: return named(KeyName::End);
    case 5: return named(KeyName::PageUp);
    case 6: return named(KeyName::PageDown);
    case 11: return named(KeyName::F1);
    case 12: return named(KeyName::F2);
    case 13: return named(KeyName::F3);
    case 14: return named(KeyName::F4);
    case 15: return named(KeyName::F5);
    case 17: return named(KeyName::F6);
    case 18: return named(KeyName::F7);
    case 19: return named(KeyName::F8);
    case 20: return named(KeyName::F9);
    case 21: return named(KeyName::F10);
    case 23: return named(KeyName::F11);
    case 24: return named(KeyName::F12);
    default: return std::nullopt;
  }
}

std::optional<Key> ss3Key(char final) {
  switch (final) {
    case 'A': return named(KeyName::Up);
    case 'B': return named(KeyName::Down);
    case 'C': return named(KeyName::Right);
    case 'D': return named(KeyName::Left);
    case 'H': return named(KeyName::Home);
    case 'F': return named(KeyName::End);
    case 'P': return named(KeyName::F1);
    case 'Q': return named(KeyName::F2);
    case 'R': return named(KeyName::F3);
    case 'S': return named(KeyName::F4);
    case 't': return named(KeyName::F5);
    default: return std::nullopt;
  }
}

// An escape sequence read so far: not yet whole, whole (key: what it names, if anything),
// or no sequence at all (ESC and a byte that begins none). A sequence past any key's
// length is given up as whole.
constexpr std::size_t kLongestSequence = 16;

Sequence readSequence(std::string_view seq, std::optional<Key>& key) {
  key.reset();
  if (seq.size() < 2) return Sequence::Incomplete;
  if (seq[1] == 'O') {
    if (seq.size() < 3) return Sequence::Incomplete;
    key = ss3Key(seq[2]);
    return Sequence::Whole;
  }
  if (seq[1] != '[') return Sequence::NotOne;
  if (seq.size() < 3) return Sequence::Incomplete;
  if (seq[2] == '[') {  // the Linux console's F1-F5: ESC [ [ A..E
    if (seq.size() < 4) return Sequence::Incomplete;
    if (seq[3] >= 'A' && seq[3] <= 'E') key = named(static_cast<KeyName>(static_cast<int>(KeyName::F1) + seq[3] - 'A'));
    return Sequence::Whole;
  }
  const std::string_view body = seq.substr(2);
  std::size_t i = 0;
  while (i < body.size() && body[i] >= 0x30 && body[i] <= 0x3f) ++i;
  const std::size_t paramsEnd = i;
  while (i < body.size() && body[i] >= 0x20 && body[i] <= 0x2f) ++i;
  if (i == body.size()) return seq.size() >= kLongestSequence ? Sequence::Whole : Sequence::Incomplete;
  const char final = body[i];
  if (final >= 0x40 && final <= 0x7e && paramsEnd == i) key = csiKey(body.substr(0, paramsEnd), final);
  return Sequence::Whole;
}

// The next byte from the caller: one the kit holds first, then the line's.
bool nextLineByte(Session& s, unsigned char& b) {
  if (!s.keys.lineBytes.empty()) {
    b = s.keys.lineBytes.front();
    s.keys.lineBytes.pop_front();
    return true;
  }
  if (commCharWaiting(s) == 0) return false;
  b = commReadChar(s);
  return true;
}

// The next whole key from the caller's line, or nothing yet (an escape sequence may be
// part read: its wait ends kEscapeWaitMs after its ESC).
std::optional<Key> nextLineKey(Session& s) {
  detail::KeyRoom& k = s.keys;
  while (true) {
    unsigned char b = 0;
    if (!k.sequence.empty()) {
      if (!nextLineByte(s, b)) {
        if (s.clock.monotonicMillis() - k.sequenceSince < kEscapeWaitMs) return std::nullopt;
        const bool lone = k.sequence.size() == 1;
        k.sequence.clear();
        if (lone) return named(KeyName::Escape);
        continue;  // a sequence cut short names nothing
      }
      k.sequence += static_cast<char>(b);
      std::optional<Key> key;
      const Sequence read = readSequence(k.sequence, key);
      if (read == Sequence::Incomplete) continue;
      if (read == Sequence::NotOne) {
        k.lineBytes.push_front(b);
        k.sequence.clear();
        return named(KeyName::Escape);
      }
      k.sequence.clear();
      if (key) return key;
      continue;  // a sequence that names no key (a terminal's report) is passed over
    }
    if (!nextLineByte(s, b)) return std::nullopt;
    if (k.afterCr) {
      k.afterCr = false;
      if (b == '\n' || b == 0) continue;
    }
    if (b == 27) {
      k.sequence.assign(1, '\x1b');
      k.sequenceSince = s.clock.monotonicMillis();
      continue;
    }
    if (b == '\r') {
      // A line-mode client's CR LF (or a telnet CR NUL) is one Enter.
      unsigned char after = 0;
      if (!nextLineByte(s, after)) k.afterCr = true;  // its LF may come with the next read
      else if (after != '\n' && after != 0) k.lineBytes.push_front(after);
    }
    if (auto key = byteKey(b)) return key;
  }
}

// When the wait for the rest of an escape sequence ends, if one is being read.
std::int64_t sequenceDeadline(const Session& s, std::int64_t deadline) {
  if (s.keys.sequence.empty()) return deadline;
  return std::min(deadline, s.keys.sequenceSince + kEscapeWaitMs);
}

}  // namespace

void armStalledSendKeys(Session& s) {
  s.line.comm.setStallWatch({[&s] { return s.output.console.waitFd(); }, [&s] { return serveKeysWhileStalled(s); },
                             [&s] { return refreshDuringSend(s); }});
}

void takeStalledSysOpKey(Session& s) {
  const int code = s.line.stalledSysOpKey;
  if (code == 0 || s.exit.exitStarted || s.exit.terminating) return;
  s.line.stalledSysOpKey = 0;
  const auto* found = findSysOpKey(s, code);
  if (found == nullptr) return;
  // The caller's line took nothing for a while: F3's farewell goes out as far as it fits.
  if (found->endsVisit)
    if (Line* line = s.line.comm.line(); line != nullptr) line->stopWaitingForRoom();
  serveSysOpKey(s, static_cast<unsigned char>(code));
}

std::string getKey(Session& s) { return getKey(s, TypeAhead::Drop); }

std::string getKey(Session& s, TypeAhead earlier) {
  setColour(s, s.currentForeground, s.currentBackground, 0);
  s.output.screen.localUpdateCursor();
  sendGathered(s);  // the screen goes out before anything else is looked at
  if (earlier == TypeAhead::Drop) {
    // Type-ahead is dropped: one local key and everything waiting on the line.
    (void)readLocalKey(s);
    discardRemoteInput(s);
  } else if (!s.keys.sequence.empty()) {
    // This wait takes the caller's bytes as they come: a sequence part read is given back.
    for (auto it = s.keys.sequence.rbegin(); it != s.keys.sequence.rend(); ++it)
      s.keys.lineBytes.push_front(static_cast<unsigned char>(*it));
    s.keys.sequence.clear();
  }
  beginWait(s);
  while (true) {
    checkTimeRules(s);

    std::string key = readLocalKey(s);
    bool local = !key.empty();
    if (key.empty()) {
      unsigned char b = 0;
      if (!nextLineByte(s, b)) {
        waitForNextChange(s);
        continue;
      }
      key.assign(1, static_cast<char>(b));
    }
    refreshWhileBusy(s);
    const auto last = static_cast<unsigned char>(key.back());
    if (key.size() == 1) {
      if (!s.keys.hotKeys.empty()) {
        if (auto asKey = byteKey(last); asKey) {
          asKey->local = local;
          if (serveHotKey(s, *asKey)) {
            beginWait(s);
            continue;
          }
        }
      }
      if (last >= ' ' && last <= 'z') return key;
      if (last == '\r') return {};
      if (last == '\b') return key;
    }
    if (local && key.size() == 2 && key[0] == '\0' && serveSysOpKey(s, last)) continue;
    // Any other key is ignored and the wait goes on.
  }
}

Key readKey(Session& s, TypeAhead earlier) {
  s.output.screen.localUpdateCursor();
  sendGathered(s);  // the screen goes out before anything else is looked at
  if (earlier == TypeAhead::Drop) {
    (void)readLocalKey(s);
    discardRemoteInput(s);
  }
  beginWait(s);
  while (true) {
    checkTimeRules(s);
    std::optional<Key> key;
    const std::string local = readLocalKey(s);
    if (local.size() == 2 && local[0] == '\0') {
      const auto code = static_cast<unsigned char>(local[1]);
      if (serveSysOpKey(s, code)) continue;
      key = scanKey(code);
    } else if (local.size() == 1) {
      key = byteKey(static_cast<unsigned char>(local[0]));
    } else if (local.empty()) {
      key = nextLineKey(s);
      if (!key) {
        // Nothing held and nothing on the line (or a sequence waits for its rest).
        waitForNextChange(s);
        continue;
      }
    }
    refreshWhileBusy(s);
    if (!key) continue;
    key->local = !local.empty();
    if (serveHotKey(s, *key)) {
      beginWait(s);
      continue;
    }
    return *key;
  }
}

bool Key::is(char c) const {
  if (name != KeyName::Character) return false;
  const auto lower = [](char x) { return x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x; };
  return lower(character) == lower(c);
}

std::string keyText(const Key& key) {
  static constexpr const char* kNames[] = {"",     "Enter", "Backspace", "Tab",  "Escape", "Up",     "Down",
                                           "Left", "Right", "Home",      "End",  "Insert", "Delete", "PageUp",
                                           "PageDown", "F1", "F2",       "F3",   "F4",     "F5",     "F6",
                                           "F7",   "F8",    "F9",        "F10",  "F11",    "F12"};
  if (key.name == KeyName::Character) return std::string(1, key.character);
  return kNames[static_cast<int>(key.name)];
}

constexpr std::size_t kDrainLimit = 64 * 1024;

std::string drainRemoteInput(Session& s) {
  std::string text;
  while (!s.keys.lineBytes.empty()) {
    text += static_cast<char>(s.keys.lineBytes.front());
    s.keys.lineBytes.pop_front();
  }
  // A caller who never stops sending cannot hold the door here nor fill its memory.
  while (text.size() < kDrainLimit && commCharWaiting(s) != 0) text += static_cast<char>(commReadChar(s));
  return text;
}

std::string pollRemoteChar(Session& s) {
  std::string text;
  unsigned char b = 0;
  if (nextLineByte(s, b)) text += static_cast<char>(b);
  return text;
}

void setSysOpKey(Session& s, int scanCode, std::function<void(Session&)> action) {
  auto& table = sysOpKeys(s);
  if (!action) {
    table.erase(scanCode);
    return;
  }
  // A door's key waits for a stalled send to return before it runs (it may print).
  table[scanCode] = {std::move(action), false, false};
}

void setHotKey(Session& s, const Key& key, std::function<void(Session&)> action) {
  auto& hot = s.keys.hotKeys;
  std::erase_if(hot, [&](const auto& entry) { return entry.first == key; });
  if (action) hot.emplace_back(key, std::move(action));
}

namespace {
void echo(Session& s, std::string_view bytes) {
  localWrite(s, bytes);
  commSend(s, bytes);
}

void refuse(Session& s) {
  s.output.console.bell();
  commSend(s, "\a");
}

std::string backs(std::size_t n) { return std::string(n, '\b'); }
}  // namespace

std::string lineInput(Session& s, std::string_view prompt) { return lineInput(s, prompt, LineInputOptions{}); }

std::string lineInput(Session& s, std::string_view prompt, const LineInputOptions& options) {
  if (options.earlier == TypeAhead::Drop) {
    discardRemoteInput(s);
    (void)readLocalKey(s);
  }
  std::string line;
  std::size_t cursor = 0;
  s.output.screen.moveHardwareCursor = 1;
  printText(s, s.currentForeground, s.currentBackground, s.currentBlink, prompt, false);
  while (true) {
    // Whatever arrives from here on is the line's: every byte counts.
    const Key key = readKey(s, TypeAhead::Keep);
    const std::string tail = line.substr(cursor);
    switch (key.name) {
      case KeyName::Enter:
        echo(s, "\r\n");
        s.output.screen.moveHardwareCursor = 0;
        return line;
      case KeyName::Character: {
        const auto c = static_cast<unsigned char>(key.character);
        if (line.size() >= options.maxLength || c < options.lowest || c > options.highest) {
          refuse(s);
          break;
        }
        line.insert(cursor, 1, key.character);
        ++cursor;
        echo(s, std::string(1, key.character) + tail + backs(tail.size()));
        break;
      }
      case KeyName::Backspace:
        if (cursor == 0) break;
        line.erase(--cursor, 1);
        echo(s, "\b" + tail + " " + backs(tail.size() + 1));
        break;
      case KeyName::Delete:
        if (tail.empty()) break;
        line.erase(cursor, 1);
        echo(s, tail.substr(1) + " " + backs(tail.size()));
        break;
      case KeyName::Left:
        if (cursor == 0) break;
        --cursor;
        echo(s, "\b");
        break;
      case KeyName::Right:
        if (tail.empty()) break;
        echo(s, tail.substr(0, 1));
        ++cursor;
        break;
      case KeyName::Home:
        echo(s, backs(cursor));
        cursor = 0;
        break;
      case KeyName::End:
        echo(s, tail);
        cursor = line.size();
        break;
      default:
        break;  // the line has no use for it
    }
  }
}

}  // namespace tavrin
