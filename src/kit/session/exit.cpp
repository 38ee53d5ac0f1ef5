#include "kit/session/exit.h"

#include <string>

#include "kit/comm/comm.h"
#include "kit/files/drop_file.h"
#include "kit/files/player_record.h"
#include "kit/files/shared_files.h"
#include "kit/input/wait.h"
#include "kit/output/output.h"
#include "kit/session/session.h"
#include "kit/session/text.h"
#include "platform/files.h"

namespace tavrin {

namespace {

// Thrown where a failure meets terminateWithMessage while it appends its log line: the
// line is dropped and the way out already under way goes on.
struct LogLineDropped {};

constexpr std::uint8_t kWaitingAttribute = 0xF0;  // black on the brightest background

const char kProgramError[] = "Program ERROR, please notify the SysOp ...";

template <typename F>
void passOver(F&& step) {
  try {
    step();
  } catch (const KitError&) {
  }
}

void returnToHostDirectory(Session& s) {
  std::string dir(trimRight(s.hostPath));
  if (!dir.empty()) dir.pop_back();  // the final separator
  if (dir.empty()) dir = "/";  // a host at the root: "/" less its separator is still the root
  changeDirectory(dir);
}

// Standard I/O is the caller's line in driver mode and the caller's terminal in local mode;
// in serial mode the caller is on the serial device.
bool standardErrorIsTheCallersLine(const Session& s) {
  const bool serial = s.commPort != 0 && s.fossilMode != 1;
  return !serial && standardErrorSharesStandardIo();
}

void clearWholeLocalScreen(Session& s) {
  s.screen.localSetWindow(-1, 1, 1, 80, 25);
  s.screen.localAttribute = 7;
  s.screen.localClearWindow();
}

// Steps 2-7 of the way out. Nothing here goes back to the error routine: a failure is
// passed over and the exit completes.
[[noreturn]] void finishExit(Session& s) {
  s.writeBackDone = true;
  if (s.configLoaded == 1) passOver([&] { returnToHostDirectory(s); });
  s.files.closeAll();
  if (s.localMode != 1 && s.comm.wasOpened()) s.comm.commClose();
  clearWholeLocalScreen(s);
  s.refreshLocal();
  s.console.restore();
  // A log line no file would take goes to the sysop's standard error, once the screen is
  // given back; never into the caller's line.
  if (!s.unloggedLines.empty() && !standardErrorIsTheCallersLine(s)) writeStandardError(s.unloggedLines);
  throw SessionEnd{};
}

void appendErrorLog(Session& s, std::string_view message) {
  s.writingErrorLog = true;
  int number = -1;
  const LocalTime t = s.clock.now();
  const std::string line = errorLogLine(dateText(t), timeText(t), message);
  bool logged = false;
  try {
    const std::string path = errorLogPath(s);
    number = s.files.freeFile();
    openWithRetry(s, path, number, OpenKind::Append);
    s.files[number].write(line + "\r\n");
    logged = true;
  } catch (const LogLineDropped&) {
  } catch (const KitError&) {
  }
  if (number > 0) s.files.close(number);
  if (!logged) s.unloggedLines += line + "\n";
  s.writingErrorLog = false;
}

[[noreturn]] void fatal(Session& s, std::string message) {
  if (s.writingErrorLog) throw LogLineDropped{};
  printText(s, 2, 0, 0, kProgramError, true);
  terminateWithMessage(s, 0, message);
}

void showWaitingLine(Session& s, std::int16_t count, std::int16_t errorNumber) {
  ScreenImage& image = s.screen.image();
  for (int c = 1; c <= kScreenColumns; ++c) image.at(25, c) = TextCell{' ', kWaitingAttribute};
  const std::string text = "Waiting for file access # " + std::to_string(count) + " (" +
                           std::to_string(errorNumber) + ")";
  for (std::size_t i = 0; i < text.size() && i < kScreenColumns; ++i)
    image.at(25, static_cast<int>(i) + 1) =
        TextCell{static_cast<std::uint8_t>(text[i]), kWaitingAttribute};
  s.refreshLocal();
}

}  // namespace

void exitToHost(Session& s, std::int16_t writeBack) {
  if (!s.exitStarted) {
    s.exitStarted = true;
    // Record first, then the drop file. A fatal error in here ends through the fatal path,
    // which comes back without write-back and finishes the exit.
    if (writeBack == 1) {
      underKitTrap(s, [&] {
        playerRecordIo(s, 1, trimRight(s.record.name), s.playerRecordNumber);
        dropFileIo(s, 1);
      });
    }
  }
  finishExit(s);
}

void terminateWithMessage(Session& s, std::int16_t status, std::string_view message) {
  if (s.writingErrorLog) throw LogLineDropped{};
  if (s.writeBackDone) finishExit(s);
  s.terminating = true;
  appendErrorLog(s, message);
  clearWholeLocalScreen(s);
  s.console.bell();
  localWrite(s, std::string(message) + "\r\n");
  localPause(s, 1000);
  exitToHost(s, status);
}

void errorRoutine(Session& s, std::int16_t errorNumber) {
  if (s.fileRetryCount > 5) fatal(s, "File access error #" + std::to_string(errorNumber));
  if (!err::retryable(errorNumber))
    fatal(s, "Program error #" + std::to_string(errorNumber) + ", Terminating...");
  localPause(s, 1000);
  // A hang-up during the wait ends the visit as a lost carrier, not after six more waits.
  takeCarrierEvent(s);
  ++s.fileRetryCount;
  s.fileRetryFlag = 1;
  showWaitingLine(s, s.fileRetryCount, errorNumber);
}

void kitErrorTrap(Session& s, const KitError& e) {
  errorRoutine(s, e.number);
  // The routine waited for a file-access error outside an open: nothing repeats the failed
  // step, and going on without it could save a half-done state, so the run ends.
  fatal(s, "Program error #" + std::to_string(e.number) + ", Terminating...");
}

void gameErrorTrap(Session& s, const KitError& e) {
  errorRoutine(s, e.number);
  exitToHost(s, 0);
}

void carrierLossHandler(Session& s) {
  s.carrierHandlerRan = true;
  s.comm.clearCarrierEvent();
  terminateWithMessage(s, 1, "Carrier Lost!!, Terminating...");
}

std::string errorLogLine(std::string_view date, std::string_view time, std::string_view message) {
  return std::string(date) + "-" + std::string(time) + std::string(message);
}

std::string errorLogPath(const Session& s) {
  const std::string dir(trimRight(s.kitDataPath));
  if (fileExists(dir + "TAVRIN1.DAT")) return dir + "TAVRIN.ERR";
  return "TAVRIN.ERR";
}

}  // namespace tavrin
