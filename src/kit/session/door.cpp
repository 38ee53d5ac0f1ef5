#include "tavrin/door.h"
#include "kit/comm/line_room.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "kit/session/startup.h"
#include "platform/consoles.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/watch_console.h"
#include "tavrin/clock.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/text.h"
#include "tavrin/version.h"

namespace tavrin {

namespace {

std::string lastPart(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void takeIdentity(Session& s, const DoorIdentity& identity) {
  if (!identity.programName.empty()) s.programName = identity.programName;
  s.doorName = fixedWidth(identity.name.empty() ? s.programName : identity.name, 30);
  s.doorVersion = fixedWidth(identity.version.empty() ? " v" TAVRIN_VERSION_STRING : identity.version, 10);
  s.banner = identity.banner;
}

void sayOnStandardError(const Session& s, const std::string& note) {
  std::fprintf(stderr, "%s: %s\n", s.programName.c_str(), note.c_str());
}

}  // namespace

int runDoor(Session& s, std::string_view commandTail, const DoorIdentity& identity, const DoorBody& body) {
  takeIdentity(s, identity);
  try {
    try {
      startUp(s, commandTail);
      s.files.close(1);  // the configuration file, kept open by start-up
      if (body) body(s);
      exitToHost(s, 1);
    } catch (const KitError& e) {
      kitErrorTrap(s, e);
    } catch (const SessionEnd&) {
      throw;
    } catch (...) {
      // A fault of the door's own, of whatever type, is a program error like any other:
      // logged, nothing saved.
      kitErrorTrap(s, KitError{err::kIllegalFunctionCall});
    }
  } catch (const SessionEnd&) {
  }
  return 0;
}

int runDoor(int argc, char** argv, const DoorIdentity& identity, const DoorBody& body) {
  // Before anything opens a descriptor: a closed standard one must not be taken by ours.
  reserveStandardDescriptors();
  // Another user who could append to the visit file could bar or spoil every caller.
  keepOthersFromWriting();
  SystemClock clock;
  DeferredConsole console;
  Session session(clock, console);
  session.programName = argc > 0 && argv[0] && *argv[0] ? lastPart(argv[0]) : "door";

  // The sysop's screen is the door's own terminal in local and serial mode. In driver
  // mode standard I/O is the caller's: the door runs headless and serves its screen to
  // `parwick-admin watch` on node<N>.sock instead.
  // Said once the terminal is the shell's again, where the sysop can read it.
  std::string terminalNote;
  session.line.onLineModeKnown = [&console, &session, &terminalNote](LineMode mode) {
    if (console.active()) return;
    // A serial line that is the door's own terminal is the caller's: no screen there either.
    if (mode == LineMode::Driver || session.line.ownTerminalIsLine) {
      auto watch = std::make_unique<WatchConsole>(session.doorPath, session.nodeNumber);
      if (!watch->notice().empty()) logNotice(session, watch->notice());
      console.activate(std::move(watch));
    } else {
      if (auto terminal = openTerminalConsole(0, 1, &terminalNote)) {
        console.activate(std::move(terminal));
        // Should the sysop's terminal go away, the caller on the serial line goes on.
        if (mode == LineMode::Serial) setConsoleTerminal(0);
      } else if (!terminalNote.empty()) {
        // No screen to wait for: the sysop reads it now.
        sayOnStandardError(session, terminalNote);
        terminalNote.clear();
      }
    }
  };
  const int code = runDoor(session, commandTail(argc, argv), identity, body);
  console.restore();
  if (!terminalNote.empty()) sayOnStandardError(session, terminalNote);
  return code;
}

}  // namespace tavrin
