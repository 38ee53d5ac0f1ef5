#pragma once
// The real door binary on a pseudo-terminal in driver mode, led through its first screens
// the way a caller's terminal would, with no test framework: the end-to-end tests (through
// DoorRun) and the benchmarks start the door with these. Each step returns false when the
// door did not print what was awaited within timeoutMs.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {

// An xterm with a UTF-8 locale, sized by the pty alone (no LINES, COLUMNS, TERMINFO or
// ESCDELAY inherited): the terminal the tests give the door, its tool and the sysop.
PtyOptions xtermTerminal();

// Started in workingDirectory with PARWICK_BINARY's arguments, on an ANSI terminal.
PtyProcess startDoor(const std::filesystem::path& workingDirectory, const std::vector<std::string>& args,
                     bool raw = true, std::function<void()> beforeStart = {});
// Started in the DoorDir's host directory for `node`, as the host runs it.
PtyProcess startDoor(const DoorDir& dir, int node = 1);

// Answers the terminal probe as an ANSI terminal would.
bool answerDetection(PtyProcess& door, int timeoutMs);
// Waits for text, then types key once the door waits to read its line (a key wait throws
// away what was typed before it began).
bool keyAfter(PtyProcess& door, const std::string& text, const std::string& key, int timeoutMs);
// The castle menu has been drawn to its end and waits for `name`'s command.
bool awaitCastle(PtyProcess& door, const std::string& name, int timeoutMs);
// From the start: probe answered, title passed, the castle menu waits for `name`.
bool toCastle(PtyProcess& door, const std::string& name, int timeoutMs);

}  // namespace tavrin::test
