#pragma once
// The one call a door makes: its whole run, from a fresh process to the exit code.
//
//   int main(int argc, char** argv) {
//     return tavrin::runDoor(argc, argv, {.name = "The Lantern Room", .version = " v1.0"},
//                            [](tavrin::Session& s) { ... });
//   }
//
// runDoor reserves the standard descriptors, makes the clock and the sysop's console (the
// terminal in local and serial mode; headless in driver mode, served to
// `tavrin-admin watch`), runs start-up from the host's command line, closes the
// configuration file, then runs the body under the kit's error trap. Every way out ends
// the run: exitToHost and the fatal ways throw SessionEnd, which runDoor catches (a door
// never does), and a body that returns leaves as exitToHost with write-back would. Then
// the console is given back and 0 returned.
#if __cplusplus < 202002L
#error "tavrin needs C++20 or later: compile with -std=c++20 or a later standard"
#endif
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/session.h"

namespace tavrin {

// Who the door is, as plain strings: the kit pads them to their fields itself.
struct DoorIdentity {
  std::string name = {};     // the status line's door name, 30 at most; "" takes programName
  std::string version = {};  // " v1.0", say, 10 at most; "" takes the kit's version
  // The two lines shown on the local screen only at start-up; none: the kit's two, which
  // name the door and the kit.
  std::vector<std::string> banner = {};
  // Prefixes the notices left on standard error ("name: ..."); "" takes the last part of
  // argv[0].
  std::string programName = {};
};

// The door's own part of the visit, run once start-up is done.
using DoorBody = std::function<void(Session&)>;

// The whole run of a door process; returns the exit code (always 0, as the host expects).
int runDoor(int argc, char** argv, const DoorIdentity& identity, const DoorBody& body);

// The same run on a session made by the caller (tests give it fakes): identity, start-up,
// the configuration file closed, the body under the kit's trap, the way out. Returns 0 once
// the session has ended.
int runDoor(Session& s, std::string_view commandTail, const DoorIdentity& identity, const DoorBody& body);

}  // namespace tavrin
