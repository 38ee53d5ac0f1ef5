// parwick: The Parwick Stone, an in-game module of VARN.
#include <cstdio>
#include <memory>
#include <string>

#include "game/parwick.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "kit/session/startup.h"
#include "tavrin/clock.h"
#include "platform/consoles.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/watch_console.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed standard one must not be taken by ours.
  tavrin::reserveStandardDescriptors();
  tavrin::SystemClock clock;
  tavrin::DeferredConsole console;
  tavrin::Session session(clock, console);
  // The sysop's screen is the door's own terminal in local and serial mode. In driver
  // mode standard I/O is the caller's: the door runs headless and serves its screen to
  // `parwick-admin watch` on node<N>.sock instead.
  // Said once the terminal is the shell's again, where the sysop can read it.
  std::string terminalNote;
  session.onLineModeKnown = [&console, &session, &terminalNote](tavrin::Session::LineMode mode) {
    if (console.active()) return;
    // A serial line that is the door's own terminal is the caller's: no screen there either.
    if (mode == tavrin::Session::LineMode::Driver || session.ownTerminalIsLine) {
      auto watch = std::make_unique<tavrin::WatchConsole>(session.doorPath, session.nodeNumber);
      if (!watch->notice().empty()) tavrin::logNotice(session, watch->notice());
      console.activate(std::move(watch));
    } else {
      if (auto terminal = tavrin::openTerminalConsole(0, 1, &terminalNote)) {
        console.activate(std::move(terminal));
        // Should the sysop's terminal go away, the caller on the serial line goes on.
        if (mode == tavrin::Session::LineMode::Serial) tavrin::setConsoleTerminal(0);
      } else if (!terminalNote.empty()) {
        // No screen to wait for: the sysop reads it now.
        std::fprintf(stderr, "parwick: %s\n", terminalNote.c_str());
        terminalNote.clear();
      }
    }
  };
  parwick::runDoor(session, tavrin::commandTail(argc, argv));
  console.restore();
  if (!terminalNote.empty()) std::fprintf(stderr, "parwick: %s\n", terminalNote.c_str());
  return 0;
}
