#include "kit/session/startup.h"
#include "kit/files/writeback_journal.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/comm/comm.h"
#include "kit/files/config.h"
#include "kit/files/drop_file.h"
#include "kit/files/drop_sources.h"
#include "tavrin/player_record.h"
#include "kit/input/timelimits.h"
#include "kit/input/wait.h"
#include "tavrin/output.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "tavrin/version.h"

namespace tavrin {

std::string commandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

namespace {

// A switch counts only where a word begins: a Unix path is full of "/n..." and "/m...".
std::optional<std::size_t> findSwitch(std::string_view upper, std::string_view name,
                                      std::size_t from = 0, std::size_t end = std::string_view::npos) {
  end = std::min(end, upper.size());
  for (std::size_t at = upper.find(name, from); at != std::string_view::npos && at + name.size() <= end;
       at = upper.find(name, at + 1)) {
    if (at == 0 || upper[at - 1] == ' ') return at;
  }
  return std::nullopt;
}

std::int16_t numberAt(std::string_view tail, std::size_t at, std::size_t length) {
  if (at >= tail.size()) return 0;
  return roundToInt16(readNumber(tail.substr(at, length)));
}

// The banner: the door's own two lines, or for a door that brings none the kit's, which
// name the door and the kit.
void printBanner(Session& s) {
  std::vector<std::string> lines = s.banner;
  if (lines.empty()) {
    lines = {"  " + std::string(trimRight(s.doorName)) + std::string(trimRight(s.doorVersion)),
             "  A door on the tavrin kit " TAVRIN_VERSION_STRING};
  }
  for (const std::string& line : lines) localWrite(s, line + s.crlf);
}

LineMode lineModeOf(const Session& s) { return lineModeFor(s.commPort, s.fossilMode); }

// A share of the caller's bytes is taken between looks at the clock, so a flood cannot
// hold the detection past its time.
constexpr std::size_t kAnswerBytesAPass = 64 * 1024;
constexpr std::int64_t kAttemptMs = 1000;
constexpr int kAttempts = 3;

// Feeds what the line holds to the answer until the answer has ended (the pause ends) or
// the share is taken.
LineTaken takeAnswer(Line& line, TerminalAnswer& answer) {
  for (std::size_t n = 0; n < kAnswerBytesAPass; ++n) {
    if (answer.ended()) return LineTaken::Done;
    if (!line.charWaiting()) return LineTaken::Waiting;
    answer.take(line.readChar());
  }
  return answer.ended() ? LineTaken::Done : LineTaken::More;
}

// Asks the caller's terminal where its cursor is; an answer begun by the end of the second
// second keeps ANSI on, none by the third turns it off. An answer that comes in pieces is
// gathered whole, to its final byte, until the third second ends: no byte of it is left
// for the title's key. The detection never outlasts three seconds, whatever the caller sends.
void detectTerminal(Session& s) {
  commSend(s, "\x1b[6n");
  TerminalAnswer answer;
  const std::int64_t deadline = s.clock.monotonicMillis() + kAttempts * kAttemptMs;
  const LineReader reader = [&answer](Line& line) { return takeAnswer(line, answer); };
  auto gatherRest = [&] {
    // The rest of an answer begun: local keys are held, only its end or the time ends it.
    while (answer.begun() && !answer.ended() && !hangupRequested() && !sysopTerminalLost(s)) {
      const std::int64_t left = deadline - s.clock.monotonicMillis();
      if (left <= 0) break;
      localPause(s, left, reader);
    }
  };
  for (int attempt = 1;; ++attempt) {
    // A stray byte (Enter while connecting) is dropped and the second runs on; an answer
    // ends it at once, which the steps below would decide alike a moment later.
    localPause(s, kAttemptMs, reader);
    if (s.line.comm.isOpen()) (void)takeAnswer(*s.line.comm.line(), answer);
    if (attempt == kAttempts) {
      gatherRest();
      s.output.console.bell();
      s.ansiMode = 0;
      return;
    }
    if (answer.begun()) {
      gatherRest();
      s.line.callerModesSet = true;
      commSend(s, "\x1b[1;24r");
      commSend(s, "\x1b[?6h");
      return;
    }
  }
}

// Driver mode on the socket the BBS handed over or the door connected to, else the port
// the drop file names.
void openCallerLine(Session& s) {
  if (s.line.connectPort != 0) {
    // Standard I/O is not the caller's, whether or not the connection comes about.
    s.line.callerIn = s.line.callerOut = -1;
    std::string problem;
    const int fd = connectToLoopback(s.line.connectPort, problem);
    if (fd < 0) {
      s.exit.standardErrorDetail = "127.0.0.1 port " + std::to_string(s.line.connectPort) + ": " + problem;
      terminateWithMessage(s, 0, "Cannot connect to the BBS's TCP port!!!, Terminating...");
    }
    s.line.callerIn = s.line.callerOut = fd;
  }
  s.line.comm.setDriverDescriptors(s.line.callerIn, s.line.callerOut);
  if (s.exit.dropKind == DropKind::Info && s.line.connectPort == 0) {
    openCommPort(s, s.commPort, s.commIrq, s.commBaud, s.commBaudOverride, s.fossilMode, s.handshakeType);
    return;
  }
  // A connection the BBS already holds has no speed of the door's to set.
  const bool driver = *s.line.lineMode == LineMode::Driver;
  std::int16_t port = s.commPort == 0 ? 1 : s.commPort;
  std::int16_t fossil = driver ? s.kitTrue : 0;
  std::int32_t speed = driver ? 0 : s.commBaud;
  std::int32_t noOverride = 0;
  openCommPort(s, port, s.commIrq, speed, noOverride, fossil, s.handshakeType);
}

void runStartUp(Session& s, std::string_view tail) {
  const CommandLine cl = parseCommandLine(tail);

  s.boolText = {"FALSE", "TRUE", ""};
  s.crlf = "\r\n";
  s.kitTrue = 1;

  // The terminal's own colour when a door begins: grey on black, as the kit believes too.
  s.currentForeground = 7;
  s.currentBackground = 0;
  s.currentBlink = 0;

  s.output.screen.localAttribute = 7;
  s.output.screen.localSetWindow(-1, 1, 1, 80, 25);
  s.output.screen.localClearWindow();
  s.output.screen.moveHardwareCursor = 0;

  if (cl.forceColourCrtc) s.forceColourCrtc = s.kitTrue;

  s.output.screen.initLocalScreen();
  if (s.forceColourCrtc == s.kitTrue) s.output.screen.crtcPort = 0x3D4;

  if (trimRight(s.doorName).empty() || trimRight(s.doorVersion).empty())
    terminateWithMessage(s, 0, "DoorName or version not defined!!!, Terminating...");

  if (cl.dropForm) {
    if (cl.dropFile.empty()) terminateWithMessage(s, 0, "Invalid Drop File on CommandLine!!!, Terminating...");
    // Started straight by a BBS: the door's directory is the one it is started in.
    s.doorPath = workingDirectory();
    s.exit.dropKind = dropKindOfName(cl.dropFile).value_or(DropKind::Info);
    if (s.exit.dropKind == DropKind::Info)
      terminateWithMessage(s, 0, "Drop File must be DOOR32.SYS or DOOR.SYS!!!, Terminating...");
    s.line.dropFileArgument = cl.dropFile;
  } else {
    if (!cl.hasPath) terminateWithMessage(s, 0, "Invalid Path Data on CommandLine!!!, Terminating...");
    if (!cl.pathValid) throw KitError{err::kIllegalFunctionCall};
    s.doorPath = cl.doorPath;
  }

  if (!cl.nodeValid) terminateWithMessage(s, 0, "Invalid Node Number on CommandLine!!!, Terminating...");
  s.nodeNumber = cl.nodeNumber;
  s.line.nodeFromCommandLine = cl.nodeGiven;
  if (!cl.connectValid) terminateWithMessage(s, 0, "Invalid TCP Port on CommandLine!!!, Terminating...");
  s.line.connectPort = cl.connectPort;
  s.handshakeType = cl.handshakeType;
  if (cl.debug) s.debugMode = s.kitTrue;

  readHostFiles(s, [&s] {
    // In local mode the caller is at the door's own terminal. Without one (a host that hands
    // over pipes or a socket with comm port 0 in the drop file) nobody could see or type,
    // and the visit would sit until the keyboard time-out: it ends now, and says why.
    if (*s.line.lineMode == LineMode::Local && s.output.console.headless()) {
      s.exit.noticeOnAnyStandardError = true;
      terminateWithMessage(s, 0, "No terminal for local mode (comm port 0)!!!, Terminating...");
    }
    // Only the drop file tells where the sysop's screen is, so the banner waits for it:
    // shown earlier it would be drawn nowhere.
    printBanner(s);
    localPause(s, 1000);
  });

  if (*s.line.lineMode == LineMode::Local) {
    s.localMode = s.kitTrue;
  } else {
    openCallerLine(s);
    detectTerminal(s);
  }

  if (s.ansiMode == s.kitTrue) printText(s, 0, 0, 0, "\x1b[0;40;37m", false);
  clearScreen(s);
  drawStatusLine(s);
  sendGathered(s);

  changeDirectory(s.doorPath);  // drive letters mean nothing here: selectDrive does nothing
  logPendingNotices(s);
}

}  // namespace

void TerminalAnswer::take(std::uint8_t byte) {
  if (byte == 0x1b) {  // a new ESC begins the answer again
    escapeSeen_ = true;
    state_ = State::Escape;
    length_ = 1;
    return;
  }
  switch (state_) {
    case State::Idle: return;
    case State::Escape:
      // ESC [ opens the answer; ESC and any other byte is a two-byte sequence, ended.
      state_ = byte == '[' ? State::Sequence : State::Idle;
      length_ = state_ == State::Idle ? 0 : 2;
      return;
    case State::Sequence:
      if (byte >= 0x20 && byte <= 0x3f) {  // digits, ';' and the other parameter bytes
        ++length_;
        return;
      }
      // Its final byte ends it, and so does a byte no sequence holds (a control).
      state_ = State::Idle;
      length_ = 0;
      return;
  }
}

LineMode lineModeFor(std::int16_t commPort, std::int16_t fossilMode) {
  if (commPort == 0) return LineMode::Local;
  if (fossilMode == 1) return LineMode::Driver;
  return LineMode::Serial;
}

namespace {

void takeNodeWord(CommandLine& cl, std::string_view word) {
  // The whole word, digits only: BBS packages number their nodes past 99, and cut to two
  // digits node 100 would be node 10, whose caller's files the door would change. A sign,
  // a blank between /N and the number, or anything after it names no node.
  cl.nodeGiven = true;
  long value = 0;
  bool whole = !word.empty();
  for (char c : word) {
    if (c < '0' || c > '9' || value > std::numeric_limits<std::int16_t>::max()) {
      whole = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (whole && value <= std::numeric_limits<std::int16_t>::max())
    cl.nodeNumber = static_cast<std::int16_t>(value);
  else
    cl.nodeValid = false;
}

void takePortWord(CommandLine& cl, std::string_view word) {
  std::int64_t port = 0;
  bool digits = !word.empty() && word.size() <= 5;
  for (char c : word) {
    if (c < '0' || c > '9') digits = false;
    else port = port * 10 + (c - '0');
  }
  if (digits && port >= 1 && port <= 65535) cl.connectPort = static_cast<std::int32_t>(port);
  else cl.connectValid = false;
}

std::vector<std::string_view> wordsOf(std::string_view tail) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < tail.size();) {
    const std::size_t end = std::min(tail.find(' ', at), tail.size());
    if (end > at) words.push_back(tail.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// "-X" or "/X" in either case, alone (the value is the next word) or with the value joined.
bool isSwitch(std::string_view word, char letter) {
  return word.size() >= 2 && (word[0] == '-' || word[0] == '/') && (word[1] == letter || word[1] == letter + 32);
}

// The form a BBS starts a door with straight, its drop file named: -D <file> [-N <node>]
// [-P <port>].
void parseDropForm(CommandLine& cl, const std::vector<std::string_view>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const bool alone = w.size() == 2;
    const std::string_view next = alone && i + 1 < words.size() ? words[i + 1] : std::string_view{};
    if (isSwitch(w, 'D') && alone) {
      cl.dropFile = std::string(next);
      if (!next.empty()) ++i;
    } else if (isSwitch(w, 'N')) {
      takeNodeWord(cl, alone ? next : w.substr(2));
      if (alone && !next.empty()) ++i;
    } else if (isSwitch(w, 'P')) {
      takePortWord(cl, alone ? next : w.substr(2));
      if (alone && !next.empty()) ++i;
    }
  }
}

}  // namespace

CommandLine parseCommandLine(std::string_view rawTail) {
  std::size_t start = rawTail.find_first_not_of(' ');
  const std::string_view tail = start == std::string_view::npos ? std::string_view{} : rawTail.substr(start);
  const std::string upper = upperAscii(tail);
  CommandLine cl;

  const std::vector<std::string_view> words = wordsOf(tail);
  for (std::string_view w : words)
    if (w.size() == 2 && isSwitch(w, 'D')) cl.dropForm = true;
  if (cl.dropForm) {
    parseDropForm(cl, words);
    return cl;
  }

  cl.forceColourCrtc = findSwitch(upper, "/M").has_value();

  if (auto p = findSwitch(upper, "/CP")) {
    cl.hasPath = true;
    // The piece runs from after "/CP" to the tail's end less its last character.
    const std::size_t pieceStart = *p + 3;
    const std::size_t pieceEnd = tail.empty() ? 0 : tail.size() - 1;
    if (pieceStart < pieceEnd) {
      auto q = findSwitch(upper, "/N", pieceStart, pieceEnd);
      if (q && *q > pieceStart) {
        cl.pathValid = true;
        cl.doorPath = std::string(tail.substr(pieceStart, *q - 1 - pieceStart));
      }
    }
  }

  if (auto q = findSwitch(upper, "/N")) {
    const std::size_t from = *q + 2;
    const std::size_t end = std::min(tail.find(' ', from), tail.size());
    takeNodeWord(cl, from < end ? tail.substr(from, end - from) : std::string_view{});
  }
  if (auto p = findSwitch(upper, "/P")) {
    const std::size_t from = *p + 2;
    std::size_t end = std::min(tail.find(' ', from), tail.size());
    std::string_view word = tail.substr(from, end - from);
    if (word.empty() && end < tail.size()) {  // "/P 2323"
      const std::size_t next = end + 1;
      word = tail.substr(next, std::min(tail.find(' ', next), tail.size()) - next);
    }
    takePortWord(cl, word);
  }
  if (auto h = findSwitch(upper, "/HS")) cl.handshakeType = numberAt(tail, *h + 3, 1);
  cl.debug = findSwitch(upper, "/DB").has_value();
  return cl;
}

namespace {

// TAVRIN.DAT is optional for a door started straight by a BBS: when it is there, its
// second line names the kit's data directory (where the error log goes).
void readOptionalKitConfig(Session& s) {
  const std::string path = s.doorPath + "/TAVRIN.DAT";
  if (!fileExists(path)) return;  // resolves the name itself: the directory is listed once
  underKitTrap(s, [&] {
    const int number = s.files.freeFile();
    openWithRetry(s, resolvePath(path), number, OpenKind::Input);
    std::string line;
    if (s.files[number].readLine(line) && s.files[number].readLine(line)) s.kitDataPath = directoryField(line);
    s.files.close(number);
  });
}

// DOOR32.SYS or DOOR.SYS: the caller's details and the line, and no record of the host's.
void readStraightDropFile(Session& s, const std::function<void()>& onceLineModeKnown) {
  readOptionalKitConfig(s);
  takeCarrierEvent(s);
  const DropReading r = readDropSource(s, s.exit.dropKind, s.line.dropFileArgument);
  if (!s.line.nodeFromCommandLine) {
    if (!r.nodeGiven)
      terminateWithMessage(s, 0, dropKindName(s.exit.dropKind, 0) + " gives no node: add -N <node>!!!, Terminating...");
    s.nodeNumber = r.node;
  }
  takeCarrierEvent(s);
  // comm port and FOSSIL flag as INFO.n would say the same line.
  s.commPort = 0;
  s.fossilMode = 0;
  if (s.line.connectPort != 0) {
    s.commPort = 1;
    s.fossilMode = 1;
  } else if (r.line == DropLine::Socket) {
    s.commPort = 1;
    s.fossilMode = 1;
    // A standard descriptor for a handle (Mystic's Linux build names 1) is the caller on
    // standard I/O, whatever it is.
    if (r.handle > 2) {
      // Asked before the door opens anything of its own, which could take a number the
      // BBS left closed. Standard I/O is not the caller's, so a failure is told there.
      s.line.callerIn = s.line.callerOut = r.handle;
      const std::string problem = callerSocketProblem(r.handle);
      if (!problem.empty()) {
        s.exit.standardErrorDetail = "descriptor " + std::to_string(r.handle) + " " + problem;
        terminateWithMessage(s, 0, "Socket handle " + std::to_string(r.handle) +
                                       " is not a connected stream socket!!!, Terminating...");
      }
    }
  } else if (r.line == DropLine::Serial) {
    s.commPort = r.port;
    // DOOR.SYS says COMn: for a caller on standard I/O too: a serial line only where
    // TAVRIN.TTY names the port's device.
    const SerialDevice device = serialDeviceFor(s.doorPath, r.port);
    const bool named = device.namedBy.rfind(kPortMapFile, 0) == 0;
    if (s.exit.dropKind == DropKind::DoorSys && !named) s.fossilMode = 1;
  }
  s.line.lineMode = lineModeOf(s);
  s.line.ownTerminalIsLine = *s.line.lineMode == LineMode::Serial && lineIsStandardTerminal(s.doorPath, s.commPort);
  if (s.line.onLineModeKnown) s.line.onLineModeKnown(*s.line.lineMode);
  if (onceLineModeKnown) onceLineModeKnown();
  takeCarrierEvent(s);
  // The caller is known: from here on a way out has a visit to save (the door's own files;
  // nothing of the host's is written back).
  s.exit.recordLoaded = true;
  setFaultLog(resolvePath(errorLogPath(s)));
  s.playerName = s.caller.handle;
  s.statusLineName = fixedWidth(s.caller.realName, 50);
}

}  // namespace

void readHostFiles(Session& s, const std::function<void()>& onceLineModeKnown) {
  if (s.exit.dropKind != DropKind::Info) {
    readStraightDropFile(s, onceLineModeKnown);
    return;
  }
  // Until the caller's record is in, a hang-up ends the run at the next step, with
  // nothing written back.
  readKitConfig(s, s.doorPath + "/TAVRIN.DAT");
  takeCarrierEvent(s);
  recoverInterruptedWayOut(s);
  dropFileIo(s, 0);
  takeCarrierEvent(s);
  s.line.lineMode = s.line.connectPort != 0 ? LineMode::Driver : lineModeOf(s);
  s.line.ownTerminalIsLine = *s.line.lineMode == LineMode::Serial && lineIsStandardTerminal(s.doorPath, s.commPort);
  if (s.line.onLineModeKnown) s.line.onLineModeKnown(*s.line.lineMode);
  if (onceLineModeKnown) onceLineModeKnown();
  takeCarrierEvent(s);
  readNodeFile(s);
  takeCarrierEvent(s);

  s.playerFilePath = std::string(trimRight(s.hostPath)) + "PLAYER.DAT";
  playerRecordIo(s, 2, "", s.playerRecordNumber);
  takeCarrierEvent(s);

  if (upperAscii(trimRight(s.dropPlayerName)) != upperAscii(trimRight(s.record.name)))
    terminateWithMessage(s, 0, "Varn PLAYER.DAT Corrupt!!!, Terminating...");
  s.exit.recordLoaded = true;
  setFaultLog(resolvePath(errorLogPath(s)));

  s.playerName = std::string(trimRight(s.record.name));
  s.playerPlainName = plainName(s.playerName);
  translateBackquoteCodes(s, s.playerName);
  s.statusLineName = fixedWidth(s.record.longName, 50);
}

void startUp(Session& s, std::string_view commandTail) {
  // From here on the host's hang-up (SIGHUP) and SIGTERM end the visit as a lost carrier
  // does, in every line mode.
  installSignalHandlers();
  try {
    runStartUp(s, commandTail);
  } catch (const KitError& e) {
    kitErrorTrap(s, e);
  }
}

}  // namespace tavrin
