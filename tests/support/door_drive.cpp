/*
 * Starts the door on a pseudo-terminal and leads it through its opening screens, each step waiting
 * for output before it types. Both startDoor overloads end in the same exec with the same terminal
 * environment. toCastle chains the smaller steps in the order the screens appear and stops at the
 * first that fails.
 */
#include "support/door_drive.h"

#include <utility>

namespace tavrin::test {

PtyOptions xtermTerminal() {
  PtyOptions o;
  // LC_ALL outranks LANG and every other LC_ variable, so an inherited locale cannot win.
  o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  o.unsetEnv = {"LINES", "COLUMNS", "TERMINFO", "ESCDELAY"};
  return o;
}

namespace {

PtyOptions doorOptions(const std::filesystem::path& workingDirectory, bool raw, std::function<void()> beforeStart) {
  PtyOptions o = xtermTerminal();
  o.workingDirectory = workingDirectory.string();
  o.raw = raw;
  o.beforeStart = std::move(beforeStart);
  return o;
}

}  // namespace

PtyProcess startDoor(const std::filesystem::path& workingDirectory, const std::vector<std::string>& args, bool raw,
                     std::function<void()> beforeStart) {
  return PtyProcess::exec(PARWICK_BINARY, args, doorOptions(workingDirectory, raw, std::move(beforeStart)));
}

PtyProcess startDoor(const DoorDir& dir, int node) {
  return startDoor(dir.host, {"/CP" + dir.door.string(), "/N" + std::to_string(node)});
}

bool answerDetection(PtyProcess& door, int timeoutMs) {
  if (!door.readUntil("\x1b[6n", timeoutMs)) return false;
  // A cursor position report, the reply to the ESC[6n query: row 25, column 1.
  door.write("\x1b[25;1R");
  return true;
}

bool keyAfter(PtyProcess& door, const std::string& text, const std::string& key, int timeoutMs) {
  if (!door.readUntil(text, timeoutMs) || !door.waitUntilReading(timeoutMs)) return false;
  door.write(key);
  return true;
}

bool awaitCastle(PtyProcess& door, const std::string& name, int timeoutMs) {
  // Matched in pieces, so text between the name and the colon does not matter.
  return door.readUntil("Your command, ", timeoutMs) && door.readUntil(name + " ", timeoutMs) &&
         door.readUntil(":", timeoutMs);
}

bool toCastle(PtyProcess& door, const std::string& name, int timeoutMs) {
  return answerDetection(door, timeoutMs) && keyAfter(door, "<More>", " ", timeoutMs) &&
         awaitCastle(door, name, timeoutMs);
}

}  // namespace tavrin::test
