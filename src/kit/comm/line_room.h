#pragma once
// The line room: the caller's line and how it is reached.
// Private to the kit: a door sees it as s.line, a name only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/comm/comm.h"

namespace tavrin {

// How the caller is reached, once start-up has read the drop file.
enum class LineMode { Local, Driver, Serial };

namespace detail {

// The caller's line.
struct LineRoom {
  Comm comm;
  std::optional<LineMode> lineMode;  // empty until the drop file has been read
  // Driver mode's descriptors: standard I/O, or the caller's socket the BBS left open (or
  // the door connected to) as both.
  int callerIn = 0;
  int callerOut = 1;
  // A door started straight by a BBS: the drop file the command line named (-D), and
  // whether the node came from the command line (it wins over the file's).
  std::string dropFileArgument;
  bool nodeFromCommandLine = false;
  // The loopback TCP port the command line names for the door to connect to, 0 for none.
  std::int32_t connectPort = 0;
  // Runs once the drop file has told the line mode: runDoor gives the door its local
  // console there (local and serial mode) or none (driver mode).
  std::function<void(LineMode)> onLineModeKnown;
  // Serial mode on the very terminal the door was started on (a host on a getty-style
  // line): that terminal is the caller's, so the door has no local screen there.
  bool ownTerminalIsLine = false;
  // A SysOp key pressed while a send waited for room, to be served once it has returned.
  int stalledSysOpKey = 0;
  // The terminal detection set the caller's scroll region and origin mode: the way out
  // resets them, so the host draws where it means to.
  bool callerModesSet = false;
};

}  // namespace detail

}  // namespace tavrin
