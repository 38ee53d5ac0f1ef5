#include "kit/input/wait.h"

#include <array>

#include "kit/comm/comm.h"
#include "kit/session/session.h"
#include "platform/signals.h"

namespace tavrin {

void waitForInput(Session& s, std::int64_t deadline, bool watchLine) {
  s.refreshLocal();
  sendGathered(s);
  std::array<int, 2> sources{s.console.waitFd(), watchLine ? s.comm.waitFd() : -1};
  s.clock.waitUntil(deadline, sources);
}

void localPause(Session& s, std::int64_t milliseconds, bool endOnLineByte) {
  sendGathered(s);
  const std::int64_t deadline = s.clock.monotonicMillis() + milliseconds;
  while (s.clock.monotonicMillis() < deadline) {
    if (s.console.keyPending() || hangupRequested() || sysopTerminalLost(s)) break;
    if (endOnLineByte && s.comm.isOpen() && s.comm.line()->charWaiting()) break;
    waitForInput(s, deadline, endOnLineByte);
  }
  s.refreshLocal();
}

}  // namespace tavrin
