// parwick: The Parwick Stone, an in-game module of VARN.
#include <memory>

#include "game/parwick.h"
#include "kit/session/session.h"
#include "kit/session/startup.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  tavrin::installSignalHandlers();
  tavrin::SystemClock clock;
  tavrin::DeferredConsole console;
  tavrin::Session session(clock, console);
  // The sysop's screen is the door's own terminal in local and serial mode; in driver
  // mode standard I/O is the caller's, and the door runs headless.
  session.onLineModeKnown = [&console](tavrin::Session::LineMode mode) {
    if (mode == tavrin::Session::LineMode::Driver || console.active()) return;
    if (auto terminal = tavrin::openTerminalConsole(0, 1)) console.activate(std::move(terminal));
  };
  parwick::runDoor(session, tavrin::commandTail(argc, argv));
  console.restore();
  return 0;
}
