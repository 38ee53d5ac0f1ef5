#pragma once
// The real door binary on a pseudo-terminal in driver mode, played by a test as the
// caller's terminal, and the checks of what a visit leaves in the host's files.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/player_record.h"
#include "support/door_drive.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {

// Long enough for a sanitized door on a loaded two-core machine, whose write-back syncs
// may wait seconds on a disk that every test shares. Every wait ends on its event, so a
// passing run never waits this long.
constexpr int kDoorWait = 60000;

class DoorRun {
 public:
  // beforeStart runs in the child just before the exec (limits, signal dispositions).
  DoorRun(const DoorDir& dir, const std::vector<std::string>& args, bool raw = true,
          std::function<void()> beforeStart = {});
  explicit DoorRun(const DoorDir& dir, int node = 1);
  // Started in workingDirectory (a host directory other than the DoorDir's own).
  DoorRun(const std::filesystem::path& workingDirectory, const std::vector<std::string>& args);

  // Waits for the door to send text, then types a key once it waits to read its line (a
  // key wait throws away what was typed before it began).
  void keyAfter(const std::string& text, const std::string& key, int timeoutMs = kDoorWait);
  // Answers the terminal probe as an ANSI terminal would.
  void answerDetection(int timeoutMs = kDoorWait);
  // Title and castle passed: the door waits at the castle menu for `name`.
  void toCastle(const std::string& name = "Brannoc", int timeoutMs = kDoorWait);
  // Waits until the castle menu waits for `name`'s command.
  void awaitCastle(const std::string& name = "Brannoc", int timeoutMs = kDoorWait);
  // From the castle: the stone is kissed and the closing "Press a key ..." is on screen.
  void kissToPause(int timeoutMs = kDoorWait);
  // The exit code, -1 when the door did not exit in time or was killed.
  int exitCode(int timeoutMs = kDoorWait);
  const std::string& sent() const { return process.transcript(); }

  PtyProcess process;
};

std::vector<std::string> splitLines(const std::string& text);
// What a visit may change in the drop file: line 4 (fairy) and line 5 (minutes left).
void expectDropRewritten(const std::string& before, const std::string& after, const std::string& fairy);
// The minutes left that node `node`'s drop file holds (line 5), -1000 when it has none.
int minutesWrittenBack(const DoorDir& dir, int node = 1);
// Line 5 holds `minutes`, or one less: a minute may end while the door runs.
void expectMinutesWrittenBack(const DoorDir& dir, int minutes);
// In the child before the door's exec: `library` preloaded into the door, also into a
// sanitized one (whose runtime would refuse to start behind it otherwise).
void preloadIntoDoor(const char* library);
bool hasErrorLog(const DoorDir& dir);
// The error log's messages, each line's 19-character date and time taken off (and checked).
std::vector<std::string> logMessages(const std::filesystem::path& log);
// The node's screen as the sysop's watcher prints it once ("" when it could not attach).
std::string watchedScreen(const DoorDir& dir);
// Leaves a socket file that nothing listens on, mode 0600, as a killed door would; given to
// `owner` when one is named.
void leaveStaleSocket(const std::filesystem::path& path, std::optional<uid_t> owner = std::nullopt);
// Waits until the process has its SIGHUP and SIGTERM handlers in place (/proc/PID/status).
bool signalHandlersInstalled(pid_t pid, int timeoutMs);
// The record as it was and as each outcome of the stone leaves it (the fairy's leaves it as
// it was): what a kiss cut short anywhere may leave.
std::vector<PlayerRecord> kissedRecords(const PlayerRecord& before);
// The outcome a kiss left in the host's files, for a caller whose fairy line was "FAIRY NO"
// and whose Hs flag was 0: "Ch", "Ge", "Xp", "De", "St", "Hs" or "fairy"; "" when the files
// show no outcome or more than one.
std::string kissOutcome(const PlayerRecord& before, const PlayerRecord& after, const std::string& dropAfter);
// A kiss written back: the record and the drop file together show exactly one outcome.
void expectKissWrittenBack(const PlayerRecord& before, const PlayerRecord& after, const std::string& dropAfter);

}  // namespace tavrin::test
