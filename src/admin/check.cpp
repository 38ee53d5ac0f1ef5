// parwick-admin check DOORDIR [NODE]: what a visit on that node would meet, read with the
// door's own readers in the door's own order. Nothing is written: the readers run on a
// session whose ways out are stopped before they log or write anything back.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "game/parwick.h"
#include "kit/comm/comm.h"
#include "kit/comm/fd_line.h"
#include "kit/files/config.h"
#include "tavrin/player_record.h"
#include "kit/input/timelimits.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "kit/session/startup.h"
#include "tavrin/text.h"
#include "tavrin/clock.h"
#include "platform/consoles.h"
#include "platform/files.h"
#include "platform/permissions.h"
#include "platform/watch_console.h"

namespace parwick::admin {

namespace {

constexpr const char* kHelp =
    "Usage: parwick-admin check [--json] DOORDIR [NODE]\n"
    "\n"
    "Reads everything a visit on NODE (1 when not given) will read, exactly as the\n"
    "door reads it: DOORDIR/TAVRIN.DAT, the host directory it names, INFO.NODE,\n"
    "NODENODE.DAT, PLAYER.DAT and the caller's record, and DOORDIR/parwick.dat. For\n"
    "each thing that would end or spoil the visit it prints a finding: the file and\n"
    "line, what was read, the limit it meets, the message the door would log, and what\n"
    "to do; notes tell the line mode and where the error log goes. One summary line\n"
    "ends the report. Run it as the user the BBS runs the door as, from the directory\n"
    "the BBS starts the door in. It writes nothing.\n"
    "\n"
    "Exit status: 0 when a visit would reach the castle and be written back, 1 when\n"
    "something would end or spoil it, 2 on a usage error. With --json, one JSON object.\n";

constexpr std::size_t kDirectoryField = 31;

struct Finding {
  bool problem = true;   // ends or spoils the visit; else a note
  std::string where;     // the file, and its line when one is meant
  std::string read;      // what was read there
  std::string limit;     // the rule or limit it meets
  std::string doorLogs;  // the door's message for it; empty when the door logs nothing
  std::string action;    // what to do
};

enum class Outcome { Castle, EndsAtStartUp, TurnedAway, EndsSilently, EndsAtTitle };

// The time of day is real, but every wait ends at once: the door's waits for a file held
// away cost the check nothing, and their count comes out as the door's would.
class ProbeClock final : public tavrin::Clock {
 public:
  tavrin::LocalTime now() override { return real_.now(); }
  std::int64_t monotonicMillis() override { return now_; }
  void waitUntil(std::int64_t deadline, std::span<const int>) override { now_ = std::max(now_, deadline); }

 private:
  tavrin::SystemClock real_;
  std::int64_t now_ = 0;
};

// A way out the door would have taken.
struct Stopped {
  tavrin::WayOut way;
};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  return out + "\"";
}

std::string trimmed(std::string_view field) { return std::string(tavrin::trimRight(field)); }

bool absolute(std::string_view path) { return !path.empty() && (path.front() == '/' || path.front() == '\\'); }

class Check {
 public:
  Check(std::string doorDir, int node) : doorDir_(std::move(doorDir)), node_(node) {
    s_.kitTrue = 1;
    s_.crlf = "\r\n";
    s_.boolText = {"FALSE", "TRUE", ""};
    s_.beforeWayOut = [](const tavrin::WayOut& way) { throw Stopped{way}; };
  }

  void run();
  int report(bool json) const;

 private:
  // Runs a step of the door under the kit's error trap; the way out it would take, if any.
  template <typename F>
  std::optional<tavrin::WayOut> kitStep(F&& step) {
    try {
      tavrin::underKitTrap(s_, step);
      return std::nullopt;
    } catch (const Stopped& stopped) {
      return stopped.way;
    }
  }

  void add(Finding f) { findings_.push_back(std::move(f)); }
  void stop(Outcome outcome, std::string message) {
    outcome_ = outcome;
    stopMessage_ = std::move(message);
  }
  std::string hostFile(std::string_view name) const { return trimmed(s_.hostPath) + std::string(name); }
  std::string configFile() const { return doorPath_ + "/TAVRIN.DAT"; }
  std::string dropFile() const { return hostFile("INFO.") + std::to_string(node_); }
  std::string nodeFile() const { return hostFile("NODE") + std::to_string(node_) + ".DAT"; }

  bool commandLine();
  void configLines();
  void hostFiles();
  void explainStop(const std::string& message, bool configRead, bool dropRead);
  void record();
  void line();
  void writeBack();
  void visitFile();
  void minutesLeft();
  void visitFileUnopenable(const std::string& path, const tavrin::KitError& e);
  void errorLog();

  std::string doorDir_;
  int node_;
  std::string doorPath_;
  ProbeClock clock_;
  tavrin::HeadlessConsole console_;
  tavrin::Session s_{clock_, console_};
  std::vector<Finding> findings_;
  Outcome outcome_ = Outcome::Castle;
  std::string stopMessage_;
};

bool Check::commandLine() {
  const std::string tail = "/CP" + doorDir_ + " /N" + std::to_string(node_);
  const tavrin::CommandLine cl = tavrin::parseCommandLine(tail);
  if (!cl.pathValid) {
    add({true, "the command line", quoted(tail), "the door directory runs up to the first word \"/N\"",
         "Program error #5, Terminating...", "give the door a directory without \" /N\" in its name"});
    stop(Outcome::EndsAtStartUp, "Program error #5, Terminating...");
    return false;
  }
  doorPath_ = cl.doorPath;
  s_.doorPath = cl.doorPath;
  s_.nodeNumber = cl.nodeNumber;
  return true;
}

// The two directory lines as written, against what their 31-character fields keep.
void Check::configLines() {
  std::vector<std::string> lines;
  try {
    tavrin::File f = tavrin::File::open(configFile(), tavrin::OpenKind::Input);
    std::string text;
    while (lines.size() < 2 && f.readLine(text)) lines.push_back(text);
  } catch (const tavrin::KitError&) {
    return;  // the reader meets the same and says so
  }
  const std::string where = tavrin::resolvePath(configFile());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool host = i == 0;
    const std::string written = trimmed(lines[i]);
    const std::string kept = trimmed(tavrin::directoryField(lines[i]));
    const std::string what = host ? "the host directory" : "the kit's data directory";
    const std::string consequence =
        host ? "the door looks for " + kept + "PLAYER.DAT, INFO." + std::to_string(node_) + " and NODE" +
                   std::to_string(node_) + ".DAT"
             : "the door looks for " + kept + "TAVRIN1.DAT to place its error log";
    if (written.size() > kDirectoryField) {
      add({host, where + " line " + std::to_string(i + 1),
           quoted(written) + " (" + std::to_string(written.size()) + " characters)",
           what + " is held in 31 characters; the door keeps " + quoted(kept) + ", so " + consequence, "",
           "move the directory to a path of at most 30 characters with its final \"/\", or give it a "
           "shorter name through a symbolic link, and write that on line " + std::to_string(i + 1)});
    }
    // A relative host directory spoils the way out; the write-back check says how.
    if (!absolute(kept) && !host) {
      add({false, where + " line " + std::to_string(i + 1), quoted(written),
           what + " is relative: the door takes it from the directory it is working in, which is "
                  "the one the BBS starts it in during start-up, but " + doorPath_ +
               " once start-up is done",
           "", "write the directory as an absolute path, beginning with \"/\""});
    }
  }
}

void Check::hostFiles() {
  bool dropRead = false;
  const auto way = kitStep([&] { tavrin::readHostFiles(s_, [&] { dropRead = true; }); });
  if (!way) return;
  stop(Outcome::EndsAtStartUp, way->message);
  explainStop(way->message, s_.configLoaded == 1, dropRead);
}

// The first thing that ends the visit, as the door meets it, with what was read.
void Check::explainStop(const std::string& message, bool configRead, bool dropRead) {
  Finding f{true, "", "", "", message, ""};
  const bool unreadable = message.starts_with("File access error #");
  auto unreadableFile = [&](const std::string& path) {
    f.where = tavrin::resolvePath(path);
    f.read = "the file cannot be opened by this user";
    f.limit = "the door's user must be able to read it (and, for PLAYER.DAT and INFO." + std::to_string(node_) +
              ", write it); the door waits six times, a second each, then gives up";
    f.action = "give the BBS's user read and write access to it, or run the door as its owner";
  };
  if (!configRead) {
    if (message.starts_with("Configfile NOT FOUND")) {
      f.where = configFile();
      f.read = "no such file";
      f.limit = "the door reads TAVRIN.DAT in the directory given after /CP";
      f.action = "give the door's directory after /CP and keep TAVRIN.DAT there: six lines, the VARN "
                 "directory first, the kit's data directory second";
    } else if (message.starts_with("Invalid configuration file")) {
      f.where = tavrin::resolvePath(configFile()) + " line 1";
      f.read = quoted(trimmed(s_.hostPath));
      f.limit = "the directory of line 1 must hold VARN's PLAYER.DAT; there is no " + hostFile("PLAYER.DAT");
      f.action = "write VARN's directory, the one with PLAYER.DAT, on line 1, ending in \"/\"";
    } else if (message == "Program error #62, Terminating...") {
      f.where = tavrin::resolvePath(configFile());
      f.read = "fewer than six lines";
      f.limit = "TAVRIN.DAT has six lines; the door reads past its end";
      f.action = "give it six lines: the VARN directory, the kit's data directory and four more "
                 "(they may be empty)";
    } else if (unreadable) {
      unreadableFile(configFile());
    }
  } else if (!dropRead) {
    if (message.ends_with(" NOT FOUND!!!, Terminating...")) {
      f.where = dropFile();
      f.read = "no such file";
      f.limit = "the BBS (VARN) writes INFO." + std::to_string(node_) + " in its directory before it starts the door";
      f.action = "check the node number given after /N and line 1 of TAVRIN.DAT; run VARN on this node once";
    } else if (message == "Program error #62, Terminating...") {
      f.where = tavrin::resolvePath(dropFile());
      f.read = "fewer than fourteen lines";
      f.limit = "a drop file has fourteen lines; the door reads past its end";
      f.action = "let VARN write the drop file; do not edit it by hand";
    } else if (message == "Program error #6, Terminating...") {
      f.where = tavrin::resolvePath(dropFile()) + " line 1";
      f.read = "a player index the 16-bit record number cannot hold";
      f.limit = "record numbers run from 1 to 32767";
      f.action = "let VARN write the drop file";
    } else if (unreadable) {
      unreadableFile(dropFile());
    }
  } else if (s_.playerFilePath.empty()) {
    if (message.ends_with(" NOT FOUND!!!, Terminating...")) {
      f.where = nodeFile();
      f.read = "no such file";
      f.limit = "VARN's node file must be in its directory, even when the door uses nothing of it";
      f.action = "create " + nodeFile() + " (an empty file will do unless a UART's \"PORT\" line is needed)";
    } else if (unreadable) {
      unreadableFile(nodeFile());
    }
  } else if (message.starts_with("Varn PLAYER.DAT Corrupt")) {
    f.where = tavrin::resolvePath(dropFile()) + " line 6";
    f.read = quoted(trimmed(s_.dropPlayerName)) + ", but record " + std::to_string(s_.playerRecordNumber) +
             " of PLAYER.DAT is " + quoted(trimmed(s_.record.name));
    f.limit = "the drop file's name must be the record's name (case and trailing blanks ignored)";
    f.action = "let VARN write the drop file for this caller; a player file copied from another BBS "
               "does not match its drop files";
  } else {
    const std::string players = tavrin::resolvePath(s_.playerFilePath);
    std::int64_t size = 0;
    try {
      size = tavrin::File::open(players, tavrin::OpenKind::Binary).size();
    } catch (const tavrin::KitError&) {
    }
    if (unreadable) {
      unreadableFile(players);
    } else {
      f.where = tavrin::resolvePath(dropFile()) + " line 1";
      f.read = "player index " + std::to_string(s_.playerRecordNumber - 1) + ", so record " +
               std::to_string(s_.playerRecordNumber) + "; " + players + " holds " +
               std::to_string(size / tavrin::kPlayerRecordLength) + " records of 236 bytes (" +
               std::to_string(size) + " bytes)";
      f.limit = "the caller's record must be one of PLAYER.DAT's records, counted from 1";
      f.action = "let VARN write the drop file; check that TAVRIN.DAT line 1 names this VARN's directory";
    }
  }
  if (f.where.empty()) f.where = "start-up";
  add(std::move(f));
}

void Check::line() {
  const std::string drop = tavrin::resolvePath(dropFile());
  switch (*s_.lineMode) {
    case tavrin::Session::LineMode::Local:
      add({false, drop + " line 9", "comm port 0",
           "local mode: the caller is at the door's own terminal, which shows the castle and takes "
           "the keys",
           "", "start the door on a terminal"});
      return;
    case tavrin::Session::LineMode::Driver: {
      const std::int32_t speed = tavrin::requestedSpeed(s_.commBaud, s_.commBaudOverride, true);
      if (!tavrin::fossilSpeedAccepted(speed)) {
        add({true, drop + " lines 10 and 11", "speed " + std::to_string(speed),
             "a FOSSIL line's speed is 0, 300, 1200, 2400, 4800, 9600, 19200 or 38400 (above 38400 "
             "counts as 0)",
             "Fossil Initialization error!!!, Terminating...", "let VARN write one of those speeds"});
        stop(Outcome::EndsAtStartUp, "Fossil Initialization error!!!, Terminating...");
        return;
      }
      add({false, drop + " line 12", "FOSSIL",
           "driver mode: the caller's connection must be the door's standard input and output, as a "
           "BBS starts a native door on standard I/O; the door runs headless and serves its screen on " +
               doorPath_ + "/node" + std::to_string(node_) + ".sock",
           "", "watch the node with 'parwick-admin watch " + doorDir_ + " " + std::to_string(node_) + "'"});
      bool replaced = false;
      const std::string socket = tavrin::watchSocketNote(doorPath_, node_, replaced);
      if (!socket.empty())
        add({false, doorPath_ + "/" + tavrin::watchSocketName(node_), socket,
             "the door serves its screen only on a socket of its own there", "",
             replaced ? "nothing: the door replaces it"
                      : "remove it (as its owner or root), so the next door on the node can make its socket"});
      return;
    }
    case tavrin::Session::LineMode::Serial: {
      const std::string device = tavrin::serialDeviceFor(s_.commPort);
      const std::string where = drop + " line 9";
      const std::string read = "comm port " + std::to_string(s_.commPort);
      const char* message = "Comm port open error!!!, Terminating...";
      std::string why;
      if (device.empty()) why = "serial mode knows COM1 to COM4 and the base addresses 3F8h, 2F8h, 3E8h, 2E8h";
      else if (!tavrin::isCharacterDevice(device)) why = "serial mode: there is no serial device " + device;
      else if (!tavrin::mayRead(device) || !tavrin::mayWrite(device))
        why = "serial mode: this user may not read and write " + device;
      if (!why.empty()) {
        add({true, where, read, why, message,
             "give the BBS's user the device (the dialout group), or write \"FOSSIL\" on line 12 "
             "for a caller on standard I/O"});
        stop(Outcome::EndsAtStartUp, message);
        return;
      }
      add({false, where, read, "serial mode: the caller is on " + device, "", ""});
      return;
    }
  }
}

// What the way out will write: the caller's record and the drop file, through a temporary
// file beside it.
void Check::writeBack() {
  const std::string host = trimmed(s_.hostPath);
  if (!absolute(host)) {
    // After start-up the door works in its own directory; the write-back looks there.
    const std::string there = doorPath_ + "/" + host;
    std::string logs;
    if (!tavrin::isDirectory(there)) logs = "Program error #76, Terminating...";
    else if (!tavrin::fileExists(there + "INFO." + std::to_string(node_)))
      logs = host + "INFO." + std::to_string(node_) + " NOT FOUND!!!, Terminating...";
    add({true, tavrin::resolvePath(configFile()) + " line 1", quoted(host),
         "at the way out the door is in " + doorPath_ + ", so it writes the caller's record to " + there +
             "PLAYER.DAT, not to the host's",
         logs, "write the host directory as an absolute path"});
    return;
  }
  const std::string players = tavrin::resolvePath(s_.playerFilePath);
  if (!tavrin::mayWrite(players)) {
    // The door falls back to opening it read-only, and its save is refused: six waits, then the end.
    add({true, players, "the file may be read but not written by this user",
         "the caller's record is written back at the way out", "File access error #70",
         "give the BBS's user write access to PLAYER.DAT"});
  }
  const std::string drop = tavrin::resolvePath(dropFile());
  // The rewrite goes where the drop file finally is, a link followed.
  std::string dropDir = tavrin::directoryPart(tavrin::followLinks(drop));
  if (dropDir.empty()) dropDir = host;
  if (!tavrin::mayCreateIn(dropDir)) {
    add({true, dropDir, "a directory this user may not write in",
         "the drop file is rewritten as INFO$$$$." + std::to_string(node_) + ".<process id> there and renamed over INFO." +
             std::to_string(node_),
         "File access error #70", "give the BBS's user write access to the VARN directory"});
  }
}

void Check::visitFile() {
  const std::string path = tavrin::resolvePath(doorPath_ + "/" + std::string(kVisitFileName));
  if (!tavrin::fileExists(path)) {
    // A FIFO, a directory or a link into a missing directory fails the door's open as it
    // fails this one; only a free name is created.
    try {
      tavrin::File::open(path, tavrin::OpenKind::Input);
    } catch (const tavrin::KitError& e) {
      if (e.number != tavrin::err::kFileNotFound) {
        visitFileUnopenable(path, e);
        return;
      }
    }
    if (!tavrin::mayCreateIn(doorPath_)) {
      add({true, doorPath_, "no parwick.dat, and a directory this user may not write in",
           "the door appends to parwick.dat at every visit, creating it", "",
           "give the BBS's user write access to the door's directory"});
      stop(Outcome::EndsSilently, "");
    }
    return;
  }
  if (!tavrin::mayRead(path) || !tavrin::mayWrite(path)) {
    add({true, path, "a file this user may not both read and write",
         "the door appends \"-1\" at every visit, then reads the file; when it cannot, the visit ends "
         "at once, nothing logged",
         "", "give the BBS's user read and write access to it"});
    stop(Outcome::EndsSilently, "");
    return;
  }
  std::int64_t size = 0;
  bool listed = false;
  try {
    size = tavrin::File::open(path, tavrin::OpenKind::Binary).size();
    listed = parwick::visitFileLists(path, s_.playerRecordNumber);
  } catch (const tavrin::KitError& e) {
    try {
      tavrin::gameErrorTrap(s_, e);
    } catch (const Stopped& stopped) {
      add({true, path, "an entry that is no 16-bit number (or a file that cannot be read)",
           "each line is a record number from -32768 to 32767", stopped.way.message,
           "remove the file with 'parwick-admin new-period " + doorDir_ + "'"});
      stop(stopped.way.message.empty() ? Outcome::EndsSilently : Outcome::EndsAtStartUp, stopped.way.message);
      return;
    }
  }
  if (listed) {
    add({true, path, "record " + std::to_string(s_.playerRecordNumber) + " stands in it",
         "a caller may kiss the stone once a period: " + quoted(trimmed(s_.record.name)) +
             " would be turned away at the forest",
         "", "start a new period with 'parwick-admin new-period " + doorDir_ + "'"});
    stop(Outcome::TurnedAway, "");
    return;
  }
  add({false, path, std::to_string(size) + " bytes",
       "it grows by a line at every visit and is never shortened by the door", "",
       "run 'parwick-admin new-period " + doorDir_ + "' from VARN's daily maintenance"});
}

void Check::visitFileUnopenable(const std::string& path, const tavrin::KitError& e) {
  try {
    tavrin::gameErrorTrap(s_, e);
  } catch (const Stopped& stopped) {
    add({true, path, "no regular file the door can open (error " + std::to_string(e.number) + ", " + tavrin::err::text(e.number) + ")",
         stopped.way.message.empty() ? "the door cannot open it, and every visit ends before the title, nothing logged"
                                     : "the door cannot open it, and every visit ends before the title",
         stopped.way.message, "put a regular file (or nothing) in its place, or mend the link"});
    stop(stopped.way.message.empty() ? Outcome::EndsSilently : Outcome::EndsAtStartUp, stopped.way.message);
  }
}

// Too few minutes: the first key wait, at the title, sends the caller back.
void Check::minutesLeft() {
  if (s_.timeLeft >= tavrin::kLeastMinutesLeft) return;
  try {
    tavrin::timeLimitExit(s_, 1);
  } catch (const Stopped& stopped) {
    add({true, dropFile() + " line 5", std::to_string(s_.timeLeft) + " minutes left",
         "a caller with fewer than " + std::to_string(tavrin::kLeastMinutesLeft) +
             " minutes is sent back at the first key wait, the title's <More>",
         stopped.way.message, "the minutes are the caller's time left in VARN; they come with the call"});
    stop(Outcome::EndsAtTitle, stopped.way.message);
  }
}

// Where a fatal message will be logged.
void Check::errorLog() {
  if (s_.configLoaded != 1 && trimmed(s_.kitDataPath).empty()) {
    add({false, "the error log", "", "until TAVRIN.DAT has been read, TAVRIN.ERR goes in the directory the BBS "
                                     "starts the door in", "", ""});
    return;
  }
  const std::string log = tavrin::errorLogPath(s_);
  const std::string dir = trimmed(s_.kitDataPath);
  if (log != "TAVRIN.ERR") {
    const std::string path = tavrin::resolvePath(log);
    const bool writable = tavrin::fileExists(path) ? tavrin::mayWrite(path) : tavrin::mayCreateIn(dir);
    add({!writable, "the error log", path,
         writable ? "TAVRIN1.DAT in the kit's data directory puts every logged message here"
                  : "this user may not write the error log, so fatal messages are lost",
         "", writable ? "" : "give the BBS's user write access to " + path});
    return;
  }
  add({false, "the error log", "TAVRIN.ERR",
       "in the directory the BBS starts the door in for start-up failures, in " + doorPath_ +
           " for later ones",
       "", "create an empty " + dir + "TAVRIN1.DAT to keep them all in " + dir + "TAVRIN.ERR"});
}

void Check::record() {
  add({false, tavrin::resolvePath(s_.playerFilePath) + " record " + std::to_string(s_.playerRecordNumber),
       quoted(trimmed(s_.record.name)) + ", level " + std::to_string(s_.record.level),
       "the caller's record: line 1 of INFO." + std::to_string(node_) + " plus one", "", ""});
}

void Check::run() {
  if (!commandLine()) return;
  configLines();
  hostFiles();
  if (outcome_ == Outcome::Castle) record();
  else if (s_.configLoaded == 1 && !absolute(trimmed(s_.hostPath)))
    add({false, tavrin::resolvePath(configFile()) + " line 1", quoted(trimmed(s_.hostPath)),
         "the host directory is relative: the door takes it from the directory the BBS starts it in", "",
         "write it as an absolute path, beginning with \"/\""});
  if (outcome_ == Outcome::Castle) line();
  if (outcome_ == Outcome::Castle) writeBack();
  if (outcome_ == Outcome::Castle) visitFile();
  if (outcome_ == Outcome::Castle) minutesLeft();
  errorLog();
}

std::string summary(Outcome outcome, const std::string& message, std::size_t problems) {
  switch (outcome) {
    case Outcome::EndsAtStartUp:
      return "a visit would end at start-up, logging " + quoted(message);
    case Outcome::TurnedAway:
      return "the caller would be turned away at the forest";
    case Outcome::EndsSilently:
      return "a visit would end before the title, logging nothing";
    case Outcome::EndsAtTitle:
      return "a visit would end at the title, logging " + quoted(message);
    case Outcome::Castle:
      break;
  }
  if (problems == 0) return "a visit would reach the castle";
  return "a visit would reach the castle, but " + std::to_string(problems) +
         (problems == 1 ? " problem spoils it" : " problems spoil it");
}

int Check::report(bool json) const {
  std::size_t problems = 0;
  for (const auto& f : findings_) problems += f.problem ? 1 : 0;
  const int code = outcome_ == Outcome::Castle && problems == 0 ? 0 : 1;
  const std::string node = std::to_string(node_);
  const std::string sum = summary(outcome_, stopMessage_, problems);
  if (json) {
    static constexpr const char* kOutcome[] = {"castle", "ends-at-start-up", "turned-away", "ends-silently",
                                               "ends-at-title"};
    std::printf("{\"door\":%s,\"node\":%d,\"outcome\":\"%s\",\"doorLogs\":%s,\"findings\":[", jsonString(doorDir_).c_str(),
                node_, kOutcome[static_cast<int>(outcome_)], jsonString(stopMessage_).c_str());
    for (std::size_t i = 0; i < findings_.size(); ++i) {
      const Finding& f = findings_[i];
      std::printf("%s{\"kind\":\"%s\",\"where\":%s,\"read\":%s,\"limit\":%s,\"doorLogs\":%s,\"action\":%s}",
                  i ? "," : "", f.problem ? "problem" : "note", jsonString(f.where).c_str(), jsonString(f.read).c_str(),
                  jsonString(f.limit).c_str(), jsonString(f.doorLogs).c_str(), jsonString(f.action).c_str());
    }
    std::printf("],\"summary\":%s,\"exit\":%d}\n", jsonString(sum).c_str(), code);
    return code;
  }
  // Paths come from the host's files: their control bytes are shown, never obeyed.
  std::printf("Node %s of the door in %s, read as the door reads it:\n", node.c_str(), printable(doorDir_).c_str());
  for (const auto& f : findings_) {
    std::printf("\n%s %s\n", f.problem ? "PROBLEM" : "note   ", printable(f.where).c_str());
    if (!f.read.empty()) std::printf("  read:      %s\n", printable(f.read).c_str());
    if (!f.limit.empty()) std::printf("  meaning:   %s\n", printable(f.limit).c_str());
    if (!f.doorLogs.empty()) std::printf("  door logs: %s\n", quoted(f.doorLogs).c_str());
    if (!f.action.empty()) std::printf("  do:        %s\n", printable(f.action).c_str());
  }
  std::printf("\nparwick-admin check: node %s: %s\n", node.c_str(), printable(sum).c_str());
  return code;
}

}  // namespace

int checkCommand(const Args& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  bool json = false;
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (a == "--json") json = true;
    else if (a.starts_with("--")) return usageError("check", "unknown option " + a, kHelp);
    else words.push_back(a);
  }
  if (words.empty() || words.size() > 2) return usageError("check", "give DOORDIR and at most a NODE", kHelp);
  int node = 1;
  if (words.size() == 2) {
    const std::string& n = words[1];
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos)
      return usageError("check", "NODE is a number from 0 to 99 (the door reads two digits after /N)", kHelp);
    node = std::stoi(n);
  }
  Check check(words[0], node);
  check.run();
  return check.report(json);
}

}  // namespace parwick::admin
