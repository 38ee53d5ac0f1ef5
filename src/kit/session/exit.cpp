#include "tavrin/exit.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kit/comm/comm.h"
#include "kit/files/drop_file.h"
#include "kit/files/drop_sources.h"
#include "kit/files/file_errors.h"
#include "tavrin/player_record.h"
#include "tavrin/shared_files.h"
#include "kit/input/wait.h"
#include "tavrin/output.h"
#include "tavrin/session.h"
#include "kit/session/startup.h"
#include "tavrin/text.h"
#include "kit/files/writeback_journal.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/standard_error.h"

namespace tavrin {

namespace {

// Thrown where a failure meets terminateWithMessage while it appends its log line: the
// line is dropped and the way out already under way goes on.
struct LogLineDropped {};

// Thrown where the door's way-out hook asks for a way out: the one under way goes on.
struct WayOutAlreadyUnderWay {};

// The door's own step of the way out. Whatever it throws is passed over: it cannot stop
// the way out, nor start another.
void runWayOutHook(Session& s, std::int16_t writeBack) {
  if (!s.onWayOut) return;
  auto hook = std::move(s.onWayOut);
  s.onWayOut = nullptr;  // once only
  s.exit.inWayOutHook = true;
  const WayOutReason reason = s.exit.wayOutReason.value_or(WayOutReason::Leaving);
  std::string failure;
  try {
    hook(s, WayOut{writeBack, s.exit.wayOutMessage, reason});
  } catch (const WayOutAlreadyUnderWay&) {
  } catch (const KitError& e) {
    failure = "error #" + std::to_string(e.number) + " (" + err::text(e.number) + ")";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception of the door's own type";
  }
  s.exit.inWayOutHook = false;
  // The sysop learns of it; the way out goes on as it was.
  if (!failure.empty())
    logNotice(s, "The door's way-out hook failed (" + std::string(wayOutReasonText(reason)) + "): " + failure);
}

constexpr std::uint8_t kWaitingAttribute = 0xF0;  // black on the brightest background

const char kProgramError[] = "Program ERROR, please notify the SysOp ...";
const char kCarrierLost[] = "Carrier Lost!!, Terminating...";
const char kNothingWrittenBack[] = "Hang-up before the caller's record was read: nothing was written back";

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

void clearWholeLocalScreen(Session& s) {
  s.output.screen.localSetWindow(-1, 1, 1, 80, 25);
  s.output.screen.localAttribute = 7;
  s.output.screen.localClearWindow();
}

std::string printable(std::string_view text);
std::vector<int> callerDescriptors(const Session& s);

// Every line for standard error passes the one filter, whoever wrote it.
std::string printableLines(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out += printable(text.substr(at, end - at));
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}
void noteHangUpDuringWriteBack(Session& s);

// Steps 2-7 of the way out. Nothing here goes back to the error routine: a failure is
// passed over and the exit completes.
[[noreturn]] void finishExit(Session& s) {
  noteHangUpDuringWriteBack(s);
  s.exit.writeBackDone = true;
  if (s.configLoaded == 1) passOver([&] { returnToHostDirectory(s); });
  s.files.closeAll();
  if (s.localMode != 1 && s.line.comm.wasOpened()) {
    // After the last text, and only on a line that is still there: the host goes on
    // drawing on this terminal with its own cursor positions.
    if (s.line.callerModesSet) s.line.comm.commSend("\x1b[r\x1b[?6l");
    s.line.comm.commClose();
  }
  clearWholeLocalScreen(s);
  refreshLocal(s);
  s.output.console.restore();
  // A write refused through another user's link is said to whoever keeps the door's
  // standard error, as a line no log took is.
  const std::vector<std::string> refused = takeRefusedLinks();
  if (!refused.empty() && standardErrorIsApartFrom(callerDescriptors(s)))
    for (const std::string& r : refused) s.exit.standardErrorNotice += s.programName + ": " + r + "\n";
  if (!s.exit.standardErrorNotice.empty()) writeStandardError(printableLines(s.exit.standardErrorNotice));
  throw SessionEnd{};
}

// The descriptors that may be the caller's line. Until the drop file has told, standard
// input and output may be a caller's connection handed over by the host.
std::vector<int> callerDescriptors(const Session& s) {
  if (!s.line.lineMode || *s.line.lineMode == LineMode::Driver) return {s.line.callerIn, s.line.callerOut};
  if (s.line.ownTerminalIsLine) return {0, 1, s.line.comm.waitFd()};
  if (*s.line.lineMode == LineMode::Serial && s.line.comm.waitFd() >= 0) return {s.line.comm.waitFd()};
  return {};
}

// Control characters of a path or message (C1 ones too, which some terminals obey) never
// reach the person's terminal as such; UTF-8 letters do.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 0 : utf8LetterLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    ++i;
  }
  return out;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  try {
    return workingDirectory() + "/" + path;
  } catch (const KitError&) {
    return path;
  }
}

// Before start-up has read the drop file, a failure cannot tell whether standard I/O is a
// caller. The host writes the drop file in the directory it starts the door in, so one for
// this node there that names a local or serial line says the terminal is the sysop's: the
// screen comes up to show the failure. Anything else leaves standard I/O the caller's.
void learnLineModeForFailure(Session& s) {
  if (s.exit.dropKind != DropKind::Info) return;
  const std::string drop = resolvePath("INFO." + std::to_string(s.nodeNumber));
  if (!fileExists(drop)) return;
  const auto choice = peekDropLineChoice(drop);
  if (!choice) return;
  const LineMode mode = lineModeFor(choice->commPort, choice->fossilMode);
  if (mode == LineMode::Driver) return;
  if (mode == LineMode::Serial && lineIsStandardTerminal(s.doorPath, choice->commPort)) return;
  s.line.lineMode = mode;
  if (s.line.onLineModeKnown) s.line.onLineModeKnown(mode);
}

void prepareStandardErrorNotice(Session& s, std::string_view message, const std::string& logPath,
                                bool logged) {
  const std::vector<int> caller = callerDescriptors(s);
  // A line no log took goes to standard error of any kind (a BBS keeps its doors' standard
  // error in a log of its own), so the end of a visit is never lost without a trace.
  const bool anyKind = !logged || s.exit.noticeOnAnyStandardError;
  if (!(anyKind ? standardErrorIsApartFrom(caller) : standardErrorIsTerminalApartFrom(caller))) return;
  s.exit.standardErrorNotice += s.programName + ": " + printable(message) +
                           (logged ? " (logged in " : " (could not be logged in ") +
                           printable(absolutePath(logPath)) + ")\n";
  if (!s.exit.standardErrorDetail.empty()) s.exit.standardErrorNotice += s.programName + ": " + printable(s.exit.standardErrorDetail) + "\n";
}

// Appends the log line, and a notice line after it when one is given, in one write; true
// when it was written. `path` is the log it went to (or was meant for).
bool appendErrorLog(Session& s, std::string_view message, std::string& path, std::string_view notice = {}) {
  s.exit.writingErrorLog = true;
  int number = -1;
  bool written = false;
  try {
    const LocalTime t = s.clock.now();
    // A path or a text from a file is logged without its control bytes, as it is shown.
    std::string line;
    for (const std::string& pending : s.exit.pendingNotices)
      line += errorLogLine(dateText(t), timeText(t), printable(pending)) + "\r\n";
    if (!message.empty()) line += errorLogLine(dateText(t), timeText(t), printable(message)) + "\r\n";
    if (!notice.empty()) line += errorLogLine(dateText(t), timeText(t), printable(notice)) + "\r\n";
    path = resolvePath(errorLogPath(s));
    number = s.files.freeFile();
    openWithRetry(s, path, number, OpenKind::Append);
    s.files[number].write(line);
    written = true;
    s.exit.pendingNotices.clear();
  } catch (const LogLineDropped&) {
  } catch (const KitError&) {
  }
  if (number > 0) s.files.close(number);
  s.exit.writingErrorLog = false;
  return written;
}

[[noreturn]] void fatal(Session& s, std::string message) {
  if (s.exit.inWayOutHook) throw WayOutAlreadyUnderWay{};
  if (s.exit.writingErrorLog) throw LogLineDropped{};
  sendGathered(s);  // a carrier lost on what came before is the way out, as at its send
  // A carrier lost while the caller is told must not turn this into a write-back.
  s.exit.fatalExit = true;
  if (!s.exit.wayOutReason) s.exit.wayOutReason = WayOutReason::FatalError;
  printText(s, 2, 0, 0, kProgramError, true);
  terminateWithMessage(s, 0, message);
}

void showWaitingLine(Session& s, std::int16_t count, std::int16_t errorNumber) {
  ScreenImage& image = s.output.screen.image();
  for (int c = 1; c <= kScreenColumns; ++c) image.at(25, c) = TextCell{' ', kWaitingAttribute};
  const std::string text = "Waiting for file access # " + std::to_string(count) + " (" +
                           std::to_string(errorNumber) + ")";
  for (std::size_t i = 0; i < text.size() && i < kScreenColumns; ++i)
    image.at(25, static_cast<int>(i) + 1) =
        TextCell{static_cast<std::uint8_t>(text[i]), kWaitingAttribute};
  refreshLocal(s);
}

// A line that drops while the write-back runs does not stop it (nothing there waits on
// the line), but the sysop learns of it, and of how the write-back ended.
void noteHangUpDuringWriteBack(Session& s) {
  if (!s.exit.writeBackBegan || s.exit.hungUpBeforeWriteBack || s.exit.hangUpNoted || !hangupRequested()) return;
  s.exit.hangUpNoted = true;
  logNotice(s, s.exit.writeBackFinished
                   ? "the caller's line dropped during the way out, after the visit was written back"
                   : "the caller's line dropped during the way out, and the visit's write-back did not finish (the line "
                     "before says why)");
}

// A dead door's journal named no temporary it left: this node's leftovers are looked for
// in the drop file's directory, and those no live door holds go.
void removeLeftTemporaries(Session& s, const DropRewrite& drop) {
  if (!s.exit.lookForLeftovers || drop.target.empty()) return;
  s.exit.lookForLeftovers = false;
  for (const DropTemporary& t : dropTemporariesIn(directoryPart(drop.target), s.nodeNumber)) {
    try {
      if (removeUnlessInUse(t.path) == Leftover::Removed)
        logNotice(s, "removed " + printable(t.path) + ", left by a door that ended before its drop file was written back");
    } catch (const KitError&) {
    }
  }
}

constexpr int kJournalWaitMs = 2000;  // another door of this node writing back

// The write-back in the order that keeps the two files together: the node's journal
// locked (what a dead door left there brought to an end first); the drop file's new text
// whole and synced in its temporary; the record's old and new bytes in the journal,
// synced; the record written and synced; then the rename, the point of no return. A
// failure before the rename leaves both files old (a record already written gets its old
// bytes back) and goes to the error trap; what fails after the rename is only noted, for
// both files are new by then. A crash anywhere leaves the journal to the node's next door.
void writeBackVisit(Session& s) {
  DropRewrite drop = prepareDropRewrite(s);
  if (s.exit.journalPath.empty()) s.exit.journalPath = absolutePath(journalPathFor(trimRight(s.doorPath), s.nodeNumber));
  NodeJournal journal(s.exit.journalPath, s.nodeNumber, kJournalWaitMs);
  for (const std::string& line : recoveryNotices(journal.leftover())) logNotice(s, printable(line));
  if (journal.leftover().lookAround) s.exit.lookForLeftovers = true;
  JournalEntry entry;
  entry.node = s.nodeNumber;
  if (!drop.temporary.empty()) {
    entry.target = drop.target;
    entry.temporary = drop.temporary;
    entry.oldText = drop.oldText;
    entry.newText = drop.newText;
    // Named before it exists, so a door killed from here on leaves its name behind.
    journal.note(entry, false);
  }
  std::optional<RecordWriteBack> record;
  try {
    writeDropTemporary(s, drop);
    record.emplace(s);
    if (record->changes()) {
      entry.players = absolutePath(s.playerFilePath);
      entry.offset = record->offset();
      entry.oldLength = record->oldLength();
      entry.oldBytes = record->oldBytes();
      entry.newBytes = record->newBytes();
      journal.note(entry, true);
    }
    if (journal.failure() != 0)
      logNotice(s, "the way out's journal " + printable(s.exit.journalPath) + " could not be used (error #" +
                       std::to_string(journal.failure()) +
                       "): the write-back goes on without it, and a crash during it could leave PLAYER.DAT and INFO." +
                       std::to_string(s.nodeNumber) + " from two visits");
    record->write();  // a failed sync puts the old bytes back itself
    try {
      commitDropRewrite(s, drop);
    } catch (...) {
      record->undo();
      throw;
    }
  } catch (const KitError&) {
    if (record && record->undoFailed()) {
      journal.keep();  // the node's next door puts the old bytes back
      logNotice(s, "the caller's record in PLAYER.DAT could not be put back: it may hold this visit's changes while INFO." +
                       std::to_string(s.nodeNumber) + " is the old one, until the node's next door puts it back");
    }
    discardDropRewrite(s, drop);
    throw;
  } catch (...) {
    discardDropRewrite(s, drop);
    throw;
  }
  record.reset();
  journal.clear();
  s.exit.loadedRecord = s.record;
  const std::string notice = dropRewriteNotice(s, drop);
  if (!notice.empty()) logNotice(s, notice);
  removeLeftTemporaries(s, drop);
}

}  // namespace

void recoverInterruptedWayOut(Session& s) {
  if (s.exit.journalPath.empty()) s.exit.journalPath = absolutePath(journalPathFor(trimRight(s.doorPath), s.nodeNumber));
  if (!s.exit.recoverWriteBacks) return;
  // A live door of the node mid-way out holds it: that door brings it to an end.
  const Recovery r = recoverJournalAt(s.exit.journalPath, s.nodeNumber, RecordWriteBack::kRecordLockWaitMs);
  for (const std::string& line : recoveryNotices(r)) s.exit.pendingNotices.push_back(printable(line));
  if (r.lookAround) s.exit.lookForLeftovers = true;
}

void logPendingNotices(Session& s) {
  if (s.exit.pendingNotices.empty()) return;
  std::string path;
  appendErrorLog(s, "", path);
}

void exitToHost(Session& s, std::int16_t writeBack) {
  if (s.exit.inWayOutHook) throw WayOutAlreadyUnderWay{};
  // A carrier lost on the last screen is the way out, as it always was.
  if (!s.exit.exitStarted) sendGathered(s);
  if (!s.exit.exitStarted && !s.exit.terminating && s.exit.beforeWayOut) s.exit.beforeWayOut({writeBack, ""});
  if (!s.exit.exitStarted) {
    runWayOutHook(s, writeBack);
    s.exit.exitStarted = true;
    // A fatal error in here ends through the fatal path, which comes back without
    // write-back and finishes the exit.
    // Only INFO.n is written back: the BBS reads neither DOOR32.SYS nor DOOR.SYS again.
    if (writeBack == 1 && s.exit.recordLoaded && dropWrittenBack(s.exit.dropKind)) {
      s.exit.hungUpBeforeWriteBack = hangupRequested();
      s.exit.writeBackBegan = true;
      underKitTrap(s, [&] {
        writeBackVisit(s);
        s.exit.writeBackFinished = true;
      });
    }
  }
  finishExit(s);
}

void terminateWithMessage(Session& s, std::int16_t status, std::string_view message) {
  terminateWithNotice(s, status, message, {});
}

void terminateWithNotice(Session& s, std::int16_t status, std::string_view message, std::string_view notice) {
  if (s.exit.inWayOutHook) throw WayOutAlreadyUnderWay{};
  if (s.exit.writingErrorLog) throw LogLineDropped{};
  if (s.exit.writeBackDone) finishExit(s);
  sendGathered(s);
  if (!s.exit.terminating && s.exit.beforeWayOut) s.exit.beforeWayOut({status, std::string(message)});
  if (!s.exit.terminating) s.exit.wayOutMessage = std::string(message);
  if (!s.exit.wayOutReason) s.exit.wayOutReason = status == 1 ? WayOutReason::Leaving : WayOutReason::FatalError;
  s.exit.terminating = true;
  if (status != 1) s.exit.fatalExit = true;
  if (status == 0 && !s.line.lineMode) learnLineModeForFailure(s);
  std::string logPath;
  const bool logged = appendErrorLog(s, message, logPath, notice);
  if (status == 0 || !logged) prepareStandardErrorNotice(s, message, logPath, logged);
  clearWholeLocalScreen(s);
  s.output.console.bell();
  localWrite(s, std::string(message) + "\r\n");
  localPause(s, 1000);
  exitToHost(s, status);
}

void errorRoutine(Session& s, std::int16_t errorNumber) {
  if (s.exit.fileRetryCount > 5) fatal(s, "File access error #" + std::to_string(errorNumber));
  if (!err::retryable(errorNumber))
    fatal(s, "Program error #" + std::to_string(errorNumber) + ", Terminating...");
  localPause(s, 1000);
  // A hang-up during the wait is not waited out.
  takeCarrierEvent(s);
  ++s.exit.fileRetryCount;
  s.exit.fileRetryFlag = 1;
  showWaitingLine(s, s.exit.fileRetryCount, errorNumber);
}

namespace {
// A refusal met on a file already open is not waited out: opening again cannot change it.
[[noreturn]] void failedOnOpenFile(Session& s, const KitError& e) {
  if (s.exit.fileRetryCount > 5) fatal(s, "File access error #" + std::to_string(e.number));
  fatal(s, "Program error #" + std::to_string(e.number) + ", Terminating...");
}
}  // namespace

void kitErrorTrap(Session& s, const KitError& e) {
  if (e.afterOpen) failedOnOpenFile(s, e);
  errorRoutine(s, e.number);
  // The routine waited for a file-access error outside an open: nothing repeats the failed
  // step, and going on without it could save a half-done state, so the run ends.
  fatal(s, "Program error #" + std::to_string(e.number) + ", Terminating...");
}

void gameErrorTrap(Session& s, const KitError& e) {
  // A write refused after its file opened (a file system gone read-only) ends the visit
  // like any other failed write: logged.
  if (e.afterOpen) failedOnOpenFile(s, e);
  errorRoutine(s, e.number);
  exitToHost(s, 0);
}

void carrierLossHandler(Session& s) {
  s.exit.carrierHandlerRan = true;
  if (!s.exit.wayOutReason) s.exit.wayOutReason = WayOutReason::CarrierLost;
  s.line.comm.clearCarrierEvent();
  // A hang-up and SIGTERM are the host's way of saying the caller has gone; any other
  // signal that ends the visit is named, so the sysop learns who stopped it.
  const int sig = endingSignal();
  const std::string message = sig == 0 || sig == SIGHUP || sig == SIGTERM
                                  ? std::string(kCarrierLost)
                                  : std::string("Ended by ") + endingSignalName() + ", Terminating...";
  // Before the caller's record is in, there is nothing of the visit to save; the sysop
  // learns which of the two it was from the line after.
  if (s.exit.recordLoaded) terminateWithMessage(s, 1, message);
  terminateWithNotice(s, 0, message, kNothingWrittenBack);
}

void logNotice(Session& s, std::string_view message) {
  std::string path;
  appendErrorLog(s, message, path);
}

const char* wayOutReasonText(WayOutReason reason) {
  switch (reason) {
    case WayOutReason::Leaving: return "leaving";
    case WayOutReason::SysOpReturned: return "F3";
    case WayOutReason::SysOpHungUp: return "F4";
    case WayOutReason::TimeExpired: return "time expired";
    case WayOutReason::Inactivity: return "inactivity";
    case WayOutReason::CarrierLost: return "carrier lost";
    case WayOutReason::FatalError: return "fatal error";
  }
  return "leaving";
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
