#include "kit/input/keys.h"
#include "kit/session/rooms.h"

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
void waitForNextChange(Session& s) {
  // The count this pass brought up to date is shown before the sleep, not a minute later.
  drawStatusLine(s);
  std::int64_t deadline = timeLeftFallsAt(s);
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
void shiftTime(Session& s, int change, int low, int high, std::int16_t& waitReference) {
  const int before = s.timeLeft;
  int after = before + change;
  if (after > high) after = high;
  if (after < low) after = low;
  s.timeLeft = static_cast<std::int16_t>(after);
  waitReference = static_cast<std::int16_t>(waitReference + (after - before));
}

[[noreturn]] void returnCallerToHost(Session& s) {
  clearScreen(s);
  printText(s, 15, 0, 0, "The SysOp is Returning you to VARN!!", true);
  localPause(s, 2000);
  exitToHost(s, 1);
}

[[noreturn]] void hangUpCaller(Session& s) {
  sendGathered(s);
  s.line.comm.commSetDtr(0);
  exitToHost(s, 1);
}

// The SysOp keys; any other code is ignored and the wait goes on.
void serveSysOpKey(Session& s, unsigned char code, std::int16_t& waitReference) {
  switch (code) {
    case kScanF1: shiftTime(s, 5, -32768, 999, waitReference); break;
    case kScanF2: shiftTime(s, -5, 1, 32767, waitReference); break;
    case kScanF3: returnCallerToHost(s);
    case kScanF4: hangUpCaller(s);
    default: break;
  }
}

// What the caller typed ahead is dropped without being kept. A caller who never stops
// sending could keep the line waiting for ever, so the discard stops after many times what
// a line's buffers hold; what comes after it is read key by key, with the limits checked.
constexpr std::size_t kTypeAheadLimit = std::size_t{4} << 20;

void discardRemoteInput(Session& s) {
  for (std::size_t n = 0; n < kTypeAheadLimit && commCharWaiting(s) != 0; ++n)
    (void)commReadChar(s);
}

// Keys pressed while a send waits: F1 and F2 change the time at once; F3 and F4 stop the
// send and are served when it has returned. Other keys are dropped, as type-ahead is.
// Every key waiting is taken, so the wait sleeps again until the next one. Once a way out
// has begun, F3 and F4 still end the send (F4 hangs up), for nothing of the visit is left
// to send but its last screen.
bool serveKeysWhileStalled(Session& s) {
  const bool leaving = s.exit.exitStarted || s.exit.terminating;
  while (s.output.console.keyPending()) {
    const std::string key = s.output.console.readKey();
    if (key.empty()) break;  // a sequence not yet whole: the next wake reads it
    if (key.size() != 2 || key[0] != '\0') continue;
    const auto code = static_cast<unsigned char>(key[1]);
    std::int16_t unused = 0;
    if ((code == kScanF1 || code == kScanF2) && !leaving) {
      serveSysOpKey(s, code, unused);
      drawStatusLine(s);
      refreshLocal(s);
    } else if ((code == kScanF3 || code == kScanF4) && leaving) {
      if (Line* line = s.line.comm.line(); line != nullptr) {
        line->stopWaitingForRoom();
        if (code == kScanF4) line->setDtr(false);
      }
      return true;
    } else if ((code == kScanF3 || code == kScanF4) && s.line.stalledSysOpKey == 0) {
      s.line.stalledSysOpKey = code;
      return true;
    }
  }
  return false;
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
  // The caller's line took nothing for a while: F3's farewell goes out as far as it fits.
  if (Line* line = s.line.comm.line(); line != nullptr) line->stopWaitingForRoom();
  if (code == kScanF3) returnCallerToHost(s);
  hangUpCaller(s);
}

std::string getKey(Session& s) {
  setColour(s, s.currentForeground, s.currentBackground, 0);
  s.output.screen.localUpdateCursor();
  sendGathered(s);  // the screen goes out before anything else is looked at
  // Type-ahead is dropped: one local key and everything waiting on the line.
  (void)readLocalKey(s);
  discardRemoteInput(s);
  std::int16_t waitReference = s.timeLeft;
  while (true) {
    drawStatusLine(s);
    updateTimeLeft(s, s.timeLeft);
    if (s.timeLeft < kLeastMinutesLeft) timeLimitExit(s, 1);
    if (waitReference - s.timeLeft >= 3) timeLimitExit(s, 2);

    std::string key = readLocalKey(s);
    if (key.empty()) {
      if (commCharWaiting(s) == 0) {
        waitForNextChange(s);
        continue;
      }
      key.assign(1, static_cast<char>(commReadChar(s)));
    }
    refreshWhileBusy(s);
    const auto last = static_cast<unsigned char>(key.back());
    if (key.size() == 1 && last >= ' ' && last <= 'z') return key;
    if (key.size() == 1 && last == '\r') return {};
    if (key.size() == 1 && last == '\b') return key;
    serveSysOpKey(s, last, waitReference);
  }
}

std::string drainRemoteInput(Session& s) {
  std::string text;
  while (commCharWaiting(s) != 0) text += static_cast<char>(commReadChar(s));
  return text;
}

std::string pollRemoteChar(Session& s) {
  std::string text;
  if (commCharWaiting(s) != 0) text += static_cast<char>(commReadChar(s));
  return text;
}

namespace {
void echo(Session& s, std::string_view bytes) {
  localWrite(s, bytes);
  commSend(s, bytes);
}
}  // namespace

std::string lineInput(Session& s, std::string_view prompt) {
  discardRemoteInput(s);
  std::string line;
  s.output.screen.moveHardwareCursor = 1;
  (void)readLocalKey(s);
  printText(s, s.currentForeground, s.currentBackground, s.currentBlink, prompt, false);
  while (true) {
    std::string key = getKey(s);
    if (key == "\b") {
      if (line.empty()) continue;
      line.pop_back();
      echo(s, "\b \b");
    } else if (key.empty()) {
      echo(s, "\r\n");
      break;
    } else {
      echo(s, key);
      line += key;
    }
  }
  s.output.screen.moveHardwareCursor = 0;
  return line;
}

}  // namespace tavrin
