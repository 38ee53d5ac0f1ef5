// A stand-in door for the latency benchmark: driver mode on standard I/O, every key
// echoed back to the caller.
#include "kit/comm/comm.h"
#include "kit/comm/fd_line.h"
#include "kit/input/keys.h"
#include "kit/session/errors.h"
#include "kit/session/session.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/signals.h"

int main() {
  using namespace tavrin;
  installSignalHandlers();
  SystemClock clock;
  HeadlessConsole console;
  Session s(clock, console);
  s.kitTrue = 1;
  s.crlf = "\r\n";
  s.boolText = {"FALSE", "TRUE", ""};
  s.timeLeft = 999;
  s.comm.attach(std::make_unique<StdioLine>(0, 1));
  s.comm.commSetCarrierWatch(2);
  s.comm.enableCarrierEvent(true);
  try {
    commSend(s, "R");  // raw mode is on: keys may come
    while (true) {
      std::string key = getKey(s);
      commSend(s, key.empty() ? std::string_view("\r") : std::string_view(key));
    }
  } catch (const SessionEnd&) {
  }
  return 0;
}
