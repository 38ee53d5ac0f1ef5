// parwick-admin check DOORDIR [NODE]: what a visit on that node would meet, read with the
// door's own readers in the door's own order. Nothing is written: the readers run on a
// session whose ways out are stopped before they log or write anything back.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "kit/files/writeback_journal.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"
#include "game/parwick.h"
#include "kit/comm/comm.h"
#include "kit/comm/fd_line.h"
#include "kit/files/config.h"
#include "kit/files/drop_file.h"
#include "kit/files/drop_sources.h"
#include "tavrin/player_record.h"
#include "kit/input/timelimits.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "kit/session/startup.h"
#include "tavrin/text.h"
#include "tavrin/clock.h"
#include "platform/consoles.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "platform/watch_console.h"

namespace parwick::admin {

namespace {

constexpr const char* kHelp =
    "Usage: parwick-admin check [--json] [--visit-file NAME] DOORDIR [NODE]\n"
    "       parwick-admin check [--json] [--visit-file NAME] --drop FILE DOORDIR [NODE]\n"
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
    "something would end or spoil it, 2 on a usage error. With --json, one JSON object.\n"
    "\n"
    "  --visit-file NAME  another door on the tavrin kit, whose own file in DOORDIR is\n"
    "                     NAME: it is checked to be readable and appendable by the\n"
    "                     door, its contents are the door's own\n"
    "  --drop FILE        a door started straight by a BBS with DOOR32.SYS or DOOR.SYS\n"
    "                     (-D FILE): FILE is read by the door's rules; DOORDIR is the\n"
    "                     directory the BBS starts the door in; NODE, when given, is\n"
    "                     the -N the BBS passes\n";

constexpr std::size_t kDirectoryField = 31;

struct Finding {
  bool problem = true;   // ends or spoils the visit; else a note
  std::string where;     // the file, and its line when one is meant
  std::string read;      // what was read there
  std::string limit;     // the rule or limit it meets
  std::string doorLogs;  // the door's message for it; empty when the door logs nothing
  std::string action;    // what to do
  bool kissOnly = false; // spoils only a visit that kisses the stone; one that leaves without is written back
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

// A file-system text (a path, a message with one in it) for JSON: valid UTF-8 as it is,
// control characters escaped, and each byte of anything else as U+DC80 plus the byte, the
// usual stand-in for a byte no UTF-8 decodes.
std::string jsonBytes(std::string_view text) {
  std::string out = "\"";
  auto escape = [&out](unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') out += '\\';
      if (c < 0x20 || c == 0x7f) escape(c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    char32_t point = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      point = (point << 6) | (next & 0x3f);
    }
    // Neither an overlong form, nor a surrogate, nor past the last code point.
    valid = valid && !(length == 3 && point < 0x800) && !(length == 4 && (point < 0x10000 || point > 0x10ffff)) &&
            !(point >= 0xd800 && point <= 0xdfff);
    if (!valid) {
      escape(0xdc00 + c);
      ++i;
      continue;
    }
    if (point < 0xa0) escape(static_cast<unsigned>(point));  // a C1 control
    else out.append(text.substr(i, length));
    i += length;
  }
  return out + "\"";
}

bool absolute(std::string_view path) { return !path.empty() && (path.front() == '/' || path.front() == '\\'); }

// The file a path names once links and "." and ".." are gone, as the kernel resolves it
// from the working directory; the path itself when nothing is there.
std::string realPath(const std::string& path) { return tavrin::followLinks(tavrin::resolvePath(path)); }

// The blocks a file of `size` bytes takes on a file system of `block`-byte blocks.
std::uint64_t blocksFor(std::uint64_t size, std::uint64_t block) { return block ? (size + block - 1) / block : 0; }

// Why a file of `newSize` bytes cannot be written at path (a new file when `fresh`), with the
// door's message; empty when nothing foreseeable stops it.
struct Refusal {
  std::string why;
  std::string message;
  std::string action;
};
std::optional<Refusal> writeRefused(const std::string& path, std::uint64_t oldSize, std::uint64_t newSize, bool fresh) {
  if (const auto limit = tavrin::fileSizeLimit(); limit && newSize > *limit)
    return Refusal{"the file-size limit of this process (ulimit -f) is " + std::to_string(*limit) +
                       " bytes, and the door writes this file up to " + std::to_string(newSize) + " bytes",
                   "Program error #61, Terminating...",
                   "raise the file-size limit the BBS gives its doors (ulimit -f, LimitFSIZE=)"};
  const std::string dir = tavrin::directoryPart(path).empty() ? "." : tavrin::directoryPart(path);
  const auto room = tavrin::roomOn(dir);
  if (!room) return std::nullopt;
  if (fresh && room->filesCounted && room->freeFiles == 0)
    return Refusal{"the file system of " + dir + " has no free inode for a new file", "Program error #61, Terminating...",
                   "free space (inodes) on that file system"};
  const std::uint64_t have = fresh ? 0 : blocksFor(tavrin::allocatedBytes(path), room->blockSize);
  const std::uint64_t need = blocksFor(std::max(oldSize, newSize), room->blockSize);
  if (need > have && need - have > room->freeBlocks)
    return Refusal{"the file system of " + dir + " has " + std::to_string(room->freeBlocks * room->blockSize) +
                       " bytes free for this user; the door needs " + std::to_string((need - have) * room->blockSize),
                   "Program error #61, Terminating...", "free space on that file system"};
  return std::nullopt;
}

// How many NUL bytes end the file (what a power cut leaves of an append); 0 when it
// cannot be read.
std::uint64_t nulTail(const std::string& path) {
  std::uint64_t tail = 0;
  try {
    tavrin::File f = tavrin::File::open(path, tavrin::OpenKind::Binary);
    std::int64_t end = f.size();
    while (end > 0) {
      const std::int64_t from = std::max<std::int64_t>(0, end - 65536);
      const std::string piece = f.readAt(from, static_cast<std::size_t>(end - from));
      const std::size_t last = piece.find_last_not_of('\0');
      if (last != std::string::npos) return tail + (piece.size() - last - 1);
      tail += piece.size();
      end = from;
    }
  } catch (const tavrin::KitError&) {
  }
  return tail;
}

std::uint64_t sizeOf(const std::string& path) {
  try {
    return static_cast<std::uint64_t>(tavrin::File::open(path, tavrin::OpenKind::Binary).size());
  } catch (const tavrin::KitError&) {
    return 0;
  }
}

// What to do about what stands where a file should be.
std::string mendFor(const std::string& there, const std::string& otherwise) {
  if (there.starts_with("a directory on the way")) return "give the BBS's user search (x) permission on that directory";
  if (there.starts_with("a symbolic link")) return "mend the link, or put the file in its place";
  if (there == "no such file") return otherwise;
  return "put the regular file in its place (the door opens regular files only)";
}

class Check {
 public:
  Check(std::string doorDir, int node, std::string visitName = std::string(kVisitFileName))
      : doorDir_(std::move(doorDir)), visitName_(std::move(visitName)), node_(node) {
    s_.kitTrue = 1;
    s_.crlf = "\r\n";
    s_.boolText = {"FALSE", "TRUE", ""};
    s_.exit.beforeWayOut = [](const tavrin::WayOut& way) { throw Stopped{way}; };
    s_.exit.recoverWriteBacks = false;  // a look: what the next door would bring to an end is only named
  }

  void run();
  // A door started straight by a BBS with DOOR32.SYS or DOOR.SYS at dropPath.
  void runStraight(const std::string& dropPath, bool nodeGiven);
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
  void serialLine();
  void writeBack();
  void leftovers();
  void journal();
  void fileSystems();
  void visitFile();
  void minutesLeft();
  void visitFileUnopenable(const std::string& path, const tavrin::KitError& e);
  void errorLog();

  std::string doorDir_;
  // The door's visit file; only The Parwick Stone's is read for its entries.
  std::string visitName_;
  std::string newPeriodLine() const {
    return std::string(voice().name) + " new-period " + (voice().kit ? "--visit-file " + visitName_ + " " : "") + doorDir_;
  }
  bool parwicksVisitFile() const {
    return tavrin::upperAscii(visitName_) == tavrin::upperAscii(std::string(kVisitFileName));
  }
  void otherVisitFile(const std::string& path);
  int node_;
  std::string doorPath_;
  ProbeClock clock_;
  tavrin::HeadlessConsole console_;
  tavrin::Session s_{clock_, console_};
  std::vector<Finding> findings_;
  Outcome outcome_ = Outcome::Castle;
  std::string stopMessage_;
  std::array<std::string, 2> writtenLines_;  // TAVRIN.DAT lines 1 and 2 as written, trimmed
  bool pastStartUp_ = false;                 // the door would be working in its own directory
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

// The two directory lines as written, against what their 31-character fields keep. A cut
// that still names the right files spoils nothing; a cut that does not is found where the
// door meets it.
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
    writtenLines_[i] = written;
    const std::string line = where + " line " + std::to_string(i + 1);
    const std::string consequence =
        host ? "the door looks for " + kept + "PLAYER.DAT, INFO." + std::to_string(node_) + " and NODE" +
                   std::to_string(node_) + ".DAT"
             : "the door looks for " + kept + "TAVRIN1.DAT, and without it logs in TAVRIN.ERR of the directory it "
                                              "is working in";
    if (written.size() > kDirectoryField) {
      add({false, line, quoted(written) + " (" + std::to_string(written.size()) + " characters)",
           std::string(host ? "the host directory" : "the kit's data directory") +
               " is held in 31 characters; the door keeps " + quoted(kept) + ", so " + consequence,
           "", "keep the line within 31 characters, its final \"/\" included"});
    } else if (!host && written.empty()) {
      add({false, line, "an empty line", "an empty directory line becomes \"/\": " + consequence, "",
           "write the kit's data directory there, ending in \"/\""});
    }
    // A relative host directory is looked at where the write-back runs.
    if (!absolute(kept) && !host) {
      add({false, line, quoted(written),
           "the kit's data directory is relative: the door takes it from the directory it is working in, which is "
           "the one the BBS starts it in during start-up, but " + doorPath_ + " once start-up is done",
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
    const std::string there = tavrin::whatIsAt(f.where);
    f.read = there.empty() ? "the file cannot be opened by this user" : there;
    f.limit = "the door's user must be able to read it (and, for PLAYER.DAT and INFO." + std::to_string(node_) +
              ", write it); the door waits six times, a second each, then gives up";
    f.action = there.empty() ? "give the BBS's user read and write access to it, or run the door as its owner"
                             : mendFor(there, "");
  };
  auto missing = [&](const std::string& path, const std::string& otherwise) {
    f.where = tavrin::resolvePath(path);
    f.read = tavrin::whatIsAt(f.where);
    if (f.read.empty()) f.read = "a regular file the door's check for a file does not find";
    f.action = mendFor(f.read, otherwise);
  };
  if (!configRead) {
    if (message.starts_with("Configfile NOT FOUND")) {
      missing(configFile(), "give the door's directory after /CP and keep TAVRIN.DAT there: six lines, the VARN "
                            "directory first, the kit's data directory second");
      f.limit = "the door reads TAVRIN.DAT in the directory given after /CP";
    } else if (message.starts_with("Invalid configuration file")) {
      const std::string players = hostFile("PLAYER.DAT");
      const std::string there = tavrin::whatIsAt(tavrin::resolvePath(players));
      const std::string& written = writtenLines_[0];
      f.where = tavrin::resolvePath(configFile()) + " line 1";
      f.read = quoted(written.empty() ? trimmed(s_.hostPath) : written);
      f.limit = "the directory of line 1 must hold VARN's PLAYER.DAT; at " + players + " there is " +
                (there.empty() ? "a file the door's check does not find" : there);
      const bool ends = !written.empty() && (written.back() == '/' || written.back() == '\\');
      if (written.size() > kDirectoryField || (written.size() == kDirectoryField && !ends))
        f.action = "the field holds 31 characters, the final \"/\" included: write a directory of at most 30 "
                   "characters followed by \"/\", or reach it through a shorter symbolic link (a link farm)";
      else if (there == "no such file")
        f.action = "write VARN's directory, the one with PLAYER.DAT, on line 1, ending in \"/\"";
      else
        f.action = mendFor(there, "");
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
      missing(dropFile(), "check the node number given after /N and line 1 of TAVRIN.DAT; run VARN on this node once");
      f.limit = "the BBS (VARN) writes INFO." + std::to_string(node_) + " in its directory before it starts the door";
    } else if (message == "Program error #62, Terminating...") {
      f.where = tavrin::resolvePath(dropFile());
      f.read = "fewer than fourteen lines";
      f.limit = "a drop file has fourteen lines; the door reads past its end";
      f.action = "let VARN write the drop file; do not edit it by hand";
    } else if (message == "Program error #6, Terminating...") {
      const auto [line, range] = tavrin::overflowingDropLine(tavrin::resolvePath(dropFile()));
      f.where = tavrin::resolvePath(dropFile()) + (line ? " line " + std::to_string(line) : "");
      f.read = "a number its field cannot hold";
      f.limit = line ? "the door reads " + range : "a number out of its field's range";
      f.action = "let VARN write the drop file";
    } else if (unreadable) {
      unreadableFile(dropFile());
    }
  } else if (s_.playerFilePath.empty()) {
    if (message.ends_with(" NOT FOUND!!!, Terminating...")) {
      missing(nodeFile(), "create " + nodeFile() + " (an empty file will do unless a UART's \"PORT\" line is needed)");
      f.limit = "VARN's node file must be in its directory, even when the door uses nothing of it";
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
    const std::int64_t size = static_cast<std::int64_t>(sizeOf(players));
    if (unreadable) {
      unreadableFile(players);
    } else if (message == "Program error #5, Terminating..." || message == "Program error #63, Terminating...") {
      f.where = tavrin::resolvePath(dropFile()) + " line 1";
      f.read = "player index " + std::to_string(s_.playerRecordNumber - 1) + ", so record " +
               std::to_string(s_.playerRecordNumber) + "; " + players + " holds " +
               std::to_string(size / tavrin::kPlayerRecordLength) + " records of 236 bytes (" +
               std::to_string(size) + " bytes)";
      f.limit = "the caller's record must be one of PLAYER.DAT's records, counted from 1";
      f.action = "let VARN write the drop file; check that TAVRIN.DAT line 1 names this VARN's directory";
    } else {
      f.where = players;
      f.read = "the file cannot be read by this user";
      f.limit = "the door loads the caller's record from it";
      f.action = "give the BBS's user read and write access to it";
    }
  }
  if (f.where.empty()) f.where = "start-up";
  add(std::move(f));
}

void Check::line() {
  const std::string drop = tavrin::resolvePath(dropFile());
  switch (*s_.line.lineMode) {
    case tavrin::LineMode::Local:
      if (!tavrin::standardIoIsTerminal()) {
        // Run the way the BBS runs the door, check sees the same standard input and output.
        const char* message = "No terminal for local mode (comm port 0)!!!, Terminating...";
        add({true, drop + " line 9", "comm port 0",
             "local mode plays on the door's own terminal, but standard input and output here are "
             "no terminal: a door started so has no screen and no keys",
             message,
             "for a caller the BBS hands over on standard I/O, write a comm port other than 0 on line 9 "
             "and \"FOSSIL\" on line 12; for a local visit, start the door on a terminal"});
        stop(Outcome::EndsAtStartUp, message);
        return;
      }
      add({false, drop + " line 9", "comm port 0",
           "local mode: the caller is at the door's own terminal, which shows the castle and takes "
           "the keys",
           "", "start the door on a terminal"});
      return;
    case tavrin::LineMode::Driver: {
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
           "", "watch the node with '" + std::string(voice().name) + " watch " + doorDir_ + " " + std::to_string(node_) + "'"});
      bool replaced = false;
      const std::string socket = tavrin::watchSocketNote(doorPath_, node_, replaced);
      if (!socket.empty())
        add({false, doorPath_ + "/" + tavrin::watchSocketName(node_), socket,
             "the door serves its screen only on a socket of its own there", "",
             replaced ? "nothing: the door replaces it"
             : socket.starts_with("the live socket")
                 ? "find why another user's door runs on this node; once it has left, the next door makes its socket"
                 : "remove it (as its owner or root), so the next door on the node can make its socket"});
      return;
    }
    case tavrin::LineMode::Serial:
      serialLine();
      return;
  }
}

// Serial mode: which device the port is (the default or TAVRIN.TTY), whether it can be
// had, and the speed the door sets. The device is not opened: an open raises DTR, and a
// close may drop it under a caller.
void Check::serialLine() {
  const std::string drop = tavrin::resolvePath(dropFile());
  const tavrin::SerialDevice device = tavrin::serialDeviceFor(doorPath_, s_.commPort);
  // The line of TAVRIN.TTY that named the device, else the drop file's port line.
  std::string where = drop + " line 9";
  if (const std::size_t at = device.namedBy.find(" line "); !device.mapFile.empty() && at != std::string::npos)
    where = device.mapFile + device.namedBy.substr(at);
  const std::string read = "comm port " + std::to_string(s_.commPort) +
                           (device.path.empty() ? "" : ", device " + device.path + " (" + device.namedBy + ")");
  const char* message = "Comm port open error!!!, Terminating...";
  std::string why;
  std::string fix = "name the modem's device in " + doorPath_ + "/" + tavrin::kPortMapFile + " (a line \"COM1 /dev/ttyUSB0\"), "
                    "give the BBS's user the device (the dialout group), or write \"FOSSIL\" on line 12 for a caller on "
                    "standard I/O";
  if (!device.problem.empty() && device.namedBy == tavrin::kPortMapFile) {
    why = "serial mode: " + device.problem;
    where = device.mapFile;
    fix = "make " + device.mapFile + " a plain text file of port lines (\"COM1 /dev/ttyUSB0\"), or remove it";
  } else if (!device.problem.empty()) {
    why = "serial mode: " + std::string(tavrin::kPortMapFile) + ": " + device.problem;
  } else if (device.path.empty() && tavrin::comNumberOf(s_.commPort) == 0 && s_.commPort > 0) {
    why = "serial mode: " + tavrin::noDeviceAdvice(s_.commPort);
  } else if (device.path.empty())
    why = "serial mode knows COM1 to COM4 (/dev/ttyS0-3) and the base addresses 3F8h, 2F8h, 3E8h, 2E8h; any "
          "other port needs its device named in " + doorPath_ + "/" + tavrin::kPortMapFile;
  else if (!tavrin::isCharacterDevice(device.path)) why = "serial mode: there is no serial device " + device.path + ": no such device";
  else if (!tavrin::mayRead(device.path) || !tavrin::mayWrite(device.path))
    why = "serial mode: this user may not read and write " + device.path + ": permission denied";
  const tavrin::LineLockState lock =
      why.empty() ? tavrin::inspectLineLock(device.lockDirectory, device.path) : tavrin::LineLockState{};
  if (why.empty() && lock.holder != 0 && !lock.ancestor) {
    why = "serial mode: the line is locked: " + lock.path + " is " + tavrin::describeHolder(lock);
    fix = "end that program's use of the line (or remove the lock if it is not using it)";
  }
  if (!why.empty()) {
    add({true, where, read, why, message, fix});
    stop(Outcome::EndsAtStartUp, message);
    return;
  }
  const std::int32_t speed = tavrin::requestedSpeed(s_.commBaud, s_.commBaudOverride, false);
  add({false, where, read,
       "serial mode: the caller is on " + device.path + " at " +
           (speed == 0 ? std::string("the device's own speed") : std::to_string(speed) + " bits per second") +
           "; the door takes the line's settings at open and gives them back at close",
       "", ""});
  add({false, where, read,
       device.direct ? std::string("serial mode: a direct line (\"direct\" in ") + tavrin::kPortMapFile +
                           "): no carrier detection; the visit ends on the caller's silence, a read error or a hang-up"
                     : std::string("serial mode: carrier detect is watched, unless the host sets CLOCAL on the line "
                                   "(a direct cable), which the door then keeps"),
       "", ""});
  std::string locked;
  if (lock.path.empty()) locked = "serial mode: the line has no lock name";
  else if (lock.directoryMissing)
    locked = "serial mode: there is no lock directory " + lock.path.substr(0, lock.path.rfind('/')) +
             ": the line is not locked";
  else if (lock.ancestor)
    locked = "serial mode: the line's lock " + lock.path + " is " + tavrin::describeHolder(lock) +
             ", an ancestor of this program: the door uses the line under it";
  else if (lock.stale)
    locked = "serial mode: the line's lock " + lock.path + " is stale (its process has ended): the door takes it over";
  else
    locked = "serial mode: the line's lock " + lock.path + " is free: the door takes it for the visit";
  add({false, where, read, locked, "", ""});
}

// The drop file's text as the way out writes it: line 4 as the fairy stands, line 5 the
// minutes read (only the SysOp's keys change them).
std::uint64_t rewrittenDropSize(const std::string& path, bool fairy, std::int16_t timeLeft) {
  std::uint64_t size = 0;
  try {
    tavrin::File f = tavrin::File::open(path, tavrin::OpenKind::Input);
    std::string text;
    for (int i = 0; i < 14 && f.readLine(text); ++i) {
      if (i == 3) size += std::string_view(fairy ? "FAIRY YES" : "FAIRY NO").size();
      else if (i == 4) size += std::to_string(timeLeft).size();
      else size += text.size();
      size += 2;
    }
  } catch (const tavrin::KitError&) {
  }
  return size;
}

// What the way out will write: the caller's record in place, and the drop file through a
// temporary file beside it, prepared whole before the record is written, then renamed
// over it. Each refusal is foreseen from modes, flags, limits and free space, never by
// writing.
void Check::writeBack() {
  const std::string host = trimmed(s_.hostPath);
  std::string there = host;  // the host directory as the door names it at the way out
  if (!absolute(host)) {
    // After start-up the door works in its own directory; the write-back looks there.
    there = doorPath_ + "/" + host;
    if (!tavrin::isDirectory(there) || realPath(host) != realPath(there)) {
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
  }
  const std::string node = std::to_string(node_);
  const std::string players = tavrin::resolvePath(there + "PLAYER.DAT");
  const std::string drop = tavrin::resolvePath(there + "INFO." + node);
  // The rewrite goes where the drop file finally is, a link followed.
  const std::string target = tavrin::followLinks(drop);
  std::string dropDir = tavrin::directoryPart(target);
  if (dropDir.empty()) dropDir = there;
  const std::string temporary = "INFO$$$$." + node + ".<suffix>";

  // The drop file's temporary, written whole.
  if (!tavrin::mayCreateIn(dropDir)) {
    add({true, dropDir, "a directory this user may not write in",
         "the drop file is rewritten as " + temporary + " there and renamed over INFO." + node,
         "File access error #70", "give the BBS's user write access to the VARN directory"});
    return;
  }
  const std::string temporaryPath = dropDir + "INFO$$$$." + node + ".0";
  const bool fairy = s_.fairyFlag == 1;
  if (const auto refused = writeRefused(temporaryPath, 0, rewrittenDropSize(target, fairy, s_.timeLeft), true)) {
    add({true, dropDir + temporary, "the drop file's new text, about to be written there",
         refused->why + "; the record and INFO." + node + " both stay the old ones", refused->message,
         refused->action});
    return;
  }
  // A kiss that brings the fairy makes line 4 "FAIRY YES", a byte longer.
  if (!fairy) {
    if (const auto refused = writeRefused(temporaryPath, 0, rewrittenDropSize(target, true, s_.timeLeft), true)) {
      Finding f{true, dropDir + temporary, "the drop file's new text, about to be written there",
                "a kiss that brings the fairy writes line 4 as \"FAIRY YES\"; " + refused->why +
                    "; that visit's record and INFO." + node + " both stay the old ones",
                refused->message, refused->action};
      f.kissOnly = true;
      add(std::move(f));
    }
  }
  // The record, written in place.
  const auto playerFlags = tavrin::writeFlags(players);
  const bool flagged = playerFlags && (playerFlags->appendOnly || playerFlags->immutable);
  if (!tavrin::mayWrite(players) || flagged) {
    // The door falls back to opening it read-only, and its save is refused: six waits, then the end.
    add({true, players,
         flagged ? std::string(playerFlags->immutable ? "an immutable file (chattr +i)"
                                                      : "an append-only file (chattr +a)")
                 : "the file may be read but not written by this user",
         "the caller's record is written back in place at the way out", "File access error #70",
         flagged ? "take the flag off (chattr -a -i) as root" : "give the BBS's user write access to PLAYER.DAT"});
    return;
  }
  const std::uint64_t recordEnd =
      static_cast<std::uint64_t>(s_.playerRecordNumber) * static_cast<std::uint64_t>(tavrin::kPlayerRecordLength);
  // Only a visit that changed the record writes it: a kiss. One that leaves without
  // writes the drop file alone.
  if (const auto refused = writeRefused(players, sizeOf(players), recordEnd, false)) {
    Finding f{true, players + " record " + std::to_string(s_.playerRecordNumber), "the caller's record, written back",
              "a kiss that changes the record has the way out write it in place; " + refused->why +
                  "; that visit's record and INFO." + node + " both stay the old ones",
              refused->message, refused->action};
    f.kissOnly = true;
    add(std::move(f));
  }
  // The rename over the drop file.
  const auto dirFlags = tavrin::writeFlags(dropDir);
  const auto dropFlags = tavrin::writeFlags(target);
  const bool dirRefuses = dirFlags && (dirFlags->appendOnly || dirFlags->immutable);
  const bool dropRefuses = dropFlags && (dropFlags->appendOnly || dropFlags->immutable);
  if (dirRefuses || dropRefuses) {
    const auto& flags = dirRefuses ? *dirFlags : *dropFlags;
    add({true, dirRefuses ? dropDir : target,
         std::string(dirRefuses ? "a directory" : "a file") +
             (flags.immutable ? " marked immutable (chattr +i)" : " marked append-only (chattr +a)"),
         "the drop file's rename over INFO." + node + " is refused, so neither file is written back",
         "Program error #70, Terminating...", "take the flag off (chattr -a -i) as root"});
    return;
  }
  if (!tavrin::mayRead(dropDir)) {
    add({false, dropDir, "a directory this user may enter and write in but not list",
         "the door writes both files back, but cannot open the directory to make the rename durable at once; "
         "a crash right after the visit may bring the old INFO." + node + " back",
         "", "give the BBS's user read access to the directory"});
  }
}

// The file systems of the door's and the host's directories: on one shared with other
// machines the nodes there are held apart only by locks the server honours, and each
// machine keeps a cache of the files.
void Check::fileSystems() {
  const std::string host = trimmed(s_.hostPath);
  const std::string hostDir = host.empty() ? doorPath_ : absolute(host) ? host : doorPath_ + "/" + host;
  const std::string doorFiles = visitName_.empty() ? std::string("the door's own files'") : quoted(visitName_) + "'s";
  std::vector<std::pair<std::string, std::string>> places{{doorPath_, doorFiles}};
  const auto door = tavrin::identityOf(doorPath_), shared = tavrin::identityOf(hostDir);
  if (!door || !shared || door->device != shared->device) places.push_back({hostDir, "PLAYER.DAT's and INFO." + std::to_string(node_) + "'s"});
  else places.front().second = doorFiles + ", PLAYER.DAT's and INFO." + std::to_string(node_) + "'s";
  for (const auto& [dir, whose] : places) {
    const auto kind = tavrin::fileSystemOf(dir);
    if (!kind) continue;
    using Reach = tavrin::FileSystemKind::Reach;
    std::string meaning, action;
    switch (kind->reach) {
      case Reach::Local:
        meaning = "a local file system: " + whose +
                  " locks and caches are this machine's; nodes on other machines share these files safely "
                  "only through a network file system served from here with its locks (NFS with its lock "
                  "service, SMB), never through a copy or a synchronised folder";
        action = "";
        break;
      case Reach::Network:
        meaning = "a network file system: " + whose +
                  " locks hold between machines only where its server keeps them (NFS with its lock "
                  "service, SMB, GlusterFS, CephFS do), and each machine caches the files: the door reads "
                  "the visit file past that cache under its lock";
        action = "mount it with locks on every node's machine (not NFS's \"nolock\" or \"local_lock\"), "
                 "and keep the machines' clocks in step";
        break;
      case Reach::Fuse:
        meaning = "a FUSE file system: " + whose +
                  " locks hold between machines only where the file system hands them to its servers, and "
                  "the kernel may cache the files";
        action = "check that its locks reach the other machines before nodes there share these files";
        break;
    }
    if (kind->locksStayHere) {
      meaning = "an NFS mount whose locks stay on this machine (\"nolock\" or \"local_lock\"): " + whose +
                " locks do not reach the doors of the other machines that mount it, so a caller on two "
                "machines at once may kiss twice and their write-backs may undo each other";
      action = "mount it without \"nolock\" and \"local_lock\" on every node's machine, or run every node on this one";
    }
    add({false, dir, "on " + kind->type, meaning, "", action});
  }
}

// Temporaries of a drop-file rewrite that a killed door left behind.
void Check::leftovers() {
  const std::string host = trimmed(s_.hostPath);
  const std::string there = absolute(host) ? host : doorPath_ + "/" + host;
  std::string dir = tavrin::directoryPart(tavrin::followLinks(tavrin::resolvePath(there + "INFO." + std::to_string(node_))));
  if (dir.empty()) dir = there;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = "INFO$$$$." + std::to_string(node_) + ".";
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix.size() || tavrin::upperAscii(name.substr(0, prefix.size())) != prefix) continue;
    const std::string suffix = name.substr(prefix.size());
    if (suffix.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos && suffix.size() <= 16) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // A live door, on this machine or another, holds a lock on its own temporary.
    const bool running = tavrin::inUseByAnother(dir + name);
    add({false, dir + name, running ? "a door holds its lock" : "no door holds its lock",
         running ? "a door on this node is rewriting the drop file right now"
                 : "a door killed during its write-back left this temporary; the door never reads it",
         "", running ? "nothing" : "nothing: parwick-admin new-period removes it (or remove it while no door runs on the node)"});
  }
}

// A write-back that a door killed on its way out left in the node's journal.
void Check::journal() {
  const std::string path = tavrin::journalPathFor(doorPath_, node_);
  tavrin::Recovery r;
  try {
    r = tavrin::judgeJournalAt(path, node_);
  } catch (const tavrin::KitError& e) {
    add({true, path, "cannot be read (error #" + std::to_string(e.number) + ")",
         "the node's journal of its last way out", "", "let the door's user read and write it"});
    return;
  }
  using O = tavrin::Recovery::Outcome;
  const std::string drop = "INFO." + std::to_string(node_);
  const auto notices = tavrin::recoveryNotices(r);
  const std::string logs = notices.empty() ? "" : notices.front();
  const std::string then = "nothing: the node's next door, or parwick-admin new-period, does it and logs it";
  switch (r.outcome) {
    case O::Nothing:
      return;
    case O::InUse:
      add({false, path, "a door of this node holds it", "its write-back is under way right now", "", "nothing"});
      return;
    case O::Finished:
      add({false, path, "an interrupted write-back, past its rename",
           "it will be finished: PLAYER.DAT and " + drop + " will both hold that visit", logs, then});
      return;
    case O::Undone:
      add({false, path, "an interrupted write-back, before its rename",
           "it will be undone: PLAYER.DAT and " + drop + " will both be as they were before that visit", logs, then});
      return;
    case O::LeftAsItIs:
      add({false, path, "an interrupted write-back whose record another program wrote since",
           "the record will be left as it is", logs, then});
      return;
    case O::SetAside:
      add({false, path, "a journal cut off before it was whole", "neither file had been touched; it will be set aside",
           logs, then});
      return;
  }
}

// Another door's own file: only whether the door can read and append to it.
void Check::otherVisitFile(const std::string& path) {
  const std::string name = quoted(visitName_);
  if (!tavrin::fileExists(path)) {
    try {
      tavrin::File::open(path, tavrin::OpenKind::Input);
    } catch (const tavrin::KitError& e) {
      if (e.number != tavrin::err::kFileNotFound) {
        add({true, path, "no regular file the door can open (error " + std::to_string(e.number) + ", " +
                             tavrin::err::text(e.number) + ")",
             "the door's own file " + name, "", "remove what stands under its name"});
        stop(Outcome::EndsSilently, "");
        return;
      }
    }
    if (!tavrin::mayCreateIn(doorPath_))
      add({true, doorPath_, "no " + name + ", and a directory this user may not write in",
           "a door creates its own file in its directory", "",
           "give the BBS's user write access to the door's directory"});
    else
      add({false, path, "no " + name + " yet", "the door creates it", "", ""});
    return;
  }
  if (!tavrin::mayRead(path) || !tavrin::mayWrite(path)) {
    add({true, path, "a file this user may not both read and write", "the door's own file " + name, "",
         "give the BBS's user read and write access to it"});
    return;
  }
  add({false, path, std::to_string(sizeOf(path)) + " bytes", "the door's own file; what it holds is the door's", "",
       ""});
}

void Check::visitFile() {
  pastStartUp_ = true;
  const std::string path = tavrin::resolvePath(doorPath_ + "/" + visitName_);
  if (!parwicksVisitFile()) {
    otherVisitFile(path);
    return;
  }
  const std::string entryLine = "-1\r\n";
  const std::string kissLine = std::to_string(s_.playerRecordNumber) + "\r\n";
  auto roomRefused = [&](std::uint64_t size, bool fresh) {
    if (const auto refused = writeRefused(path, size, size + entryLine.size(), fresh)) {
      add({true, path, fresh ? "no parwick.dat yet" : std::to_string(size) + " bytes",
           "the door appends \"-1\" at every visit before the title; " + refused->why, refused->message,
           refused->action});
      stop(Outcome::EndsAtStartUp, refused->message);
      return true;
    }
    if (const auto refused = writeRefused(path, size, size + entryLine.size() + kissLine.size(), fresh)) {
      Finding f{true, path, fresh ? "no parwick.dat yet" : std::to_string(size) + " bytes",
                "a kiss appends the caller's record number before its reward, and gains nothing when it cannot; " +
                    refused->why,
                refused->message, refused->action};
      f.kissOnly = true;
      add(std::move(f));
    }
    return false;
  };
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
      return;
    }
    roomRefused(0, true);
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
  const std::uint64_t size = sizeOf(path);
  if (roomRefused(size, false)) return;
  bool listed = false;
  try {
    listed = parwick::visitFileLists(path, s_.playerRecordNumber);
  } catch (const tavrin::KitError& e) {
    try {
      tavrin::gameErrorTrap(s_, e);
    } catch (const Stopped& stopped) {
      add({true, path, "an entry that is no 16-bit number (or a file that cannot be read)",
           "each line is a record number from -32768 to 32767", stopped.way.message,
           "remove the file with '" + newPeriodLine() + "'"});
      stop(stopped.way.message.empty() ? Outcome::EndsSilently : Outcome::EndsAtStartUp, stopped.way.message);
      return;
    }
  }
  if (listed) {
    // The forest's <More> is the first key wait: too few minutes end the visit there.
    std::string logs;
    if (s_.timeLeft < tavrin::kLeastMinutesLeft) {
      try {
        tavrin::timeLimitExit(s_, 1);
      } catch (const Stopped& stopped) {
        logs = stopped.way.message;
      }
    }
    add({true, path, "record " + std::to_string(s_.playerRecordNumber) + " stands in it",
         "a caller may kiss the stone once a period: " + quoted(trimmed(s_.record.name)) +
             " would be turned away at the forest" +
             (logs.empty() ? "" : ", and with " + std::to_string(s_.timeLeft) + " minutes left its <More> ends the visit"),
         logs, "start a new period with '" + newPeriodLine() + "'"});
    stop(Outcome::TurnedAway, logs);
    return;
  }
  if (const std::uint64_t torn = nulTail(path); torn > 0)
    add({false, path, std::to_string(torn) + " NUL bytes after its last whole line",
         "an entry torn by a power cut: its length reached the disk, its digits did not; the next visit "
         "cuts them off before its own entry, and logs that it did",
         std::string(kVisitFileName) + " ended in " + std::to_string(torn) +
             " NUL bytes, an entry a crash cut short; they were cut off",
         ""});
  add({false, path, std::to_string(size) + " bytes",
       "it grows by a line at every visit; the door shortens it only by a torn entry's NUL bytes", "",
       "run '" + newPeriodLine() + "' from VARN's daily maintenance"});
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

// Where a fatal message will be logged: the log of the directory the door works in when
// it ends, and whether it can take the line.
void Check::errorLog() {
  if (s_.configLoaded != 1 && trimmed(s_.kitDataPath).empty()) {
    add({false, "the error log", "", "until TAVRIN.DAT has been read, TAVRIN.ERR goes in the directory the BBS "
                                     "starts the door in", "", ""});
    return;
  }
  const std::string dir = trimmed(s_.kitDataPath);
  // From where the door works: the start directory during start-up, its own after.
  auto logFrom = [&](const std::string& base) {
    const std::string kit = absolute(dir) || base.empty() ? dir : base + "/" + dir;
    if (tavrin::fileExists(kit + "TAVRIN1.DAT")) return tavrin::resolvePath(kit + "TAVRIN.ERR");
    return tavrin::resolvePath(base.empty() ? std::string("TAVRIN.ERR") : base + "/TAVRIN.ERR");
  };
  std::string early = logFrom("");
  const std::string late = logFrom(doorPath_);
  const bool marker = early != "TAVRIN.ERR";
  if (marker && !absolute(early)) early = tavrin::workingDirectory() + "/" + early;
  const std::string used = pastStartUp_ ? late : early;
  // A line of the log is one append of about sixty bytes.
  auto takes = [](const std::string& log) {
    const std::string there = tavrin::whatIsAt(log);
    if (there == "no such file") {
      const std::string d = tavrin::directoryPart(log).empty() ? "." : tavrin::directoryPart(log);
      return tavrin::mayCreateIn(d) && !writeRefused(log, 0, 80, true);
    }
    if (!there.empty()) return false;
    const auto flags = tavrin::writeFlags(log);
    if (!tavrin::mayWrite(log) || (flags && flags->immutable)) return false;
    const std::uint64_t size = sizeOf(log);
    return !writeRefused(log, size, size + 80, false);
  };
  const bool ok = takes(used);
  // A limit too small for a line leaves none for a standard error that is a file either.
  const auto limit = tavrin::fileSizeLimit();
  const std::string lost =
      limit && *limit < 200
          ? "this user cannot append to it there, so the door's message reaches only its standard error, and "
            "not even that when it is a file: the file-size limit of " + std::to_string(*limit) + " bytes stops the line"
          : "this user cannot append to it there, so the door's message reaches only its standard error";
  if (marker && early == late) {
    add({false, "the error log", early,
         ok ? "TAVRIN1.DAT in the kit's data directory puts every logged message here" : lost, "",
         ok ? "" : "give the BBS's user write access to " + early + ", a regular file or none"});
    return;
  }
  if (early == "TAVRIN.ERR" && late == tavrin::resolvePath(doorPath_ + "/TAVRIN.ERR")) {
    add({false, "the error log", "TAVRIN.ERR",
         "in the directory the BBS starts the door in for start-up failures, in " + doorPath_ + " for later ones" +
             (ok ? "" : "; for this visit " + lost),
         "", "create an empty " + dir + "TAVRIN1.DAT to keep them all in " + dir + "TAVRIN.ERR"});
    return;
  }
  add({false, "the error log", used,
       "start-up failures are logged in " + (early == "TAVRIN.ERR" ? "TAVRIN.ERR of the directory the BBS starts the door in" : early) +
           ", later ones in " + late + " (the kit's data directory is relative)" + (ok ? "" : "; for this visit " + lost),
       "", "write the kit's data directory as an absolute path"});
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
  if (outcome_ == Outcome::Castle) leftovers();
  if (s_.configLoaded == 1) journal();
  if (outcome_ == Outcome::Castle && !visitName_.empty()) visitFile();
  if (outcome_ == Outcome::Castle) minutesLeft();
  if (outcome_ == Outcome::Castle) fileSystems();
  errorLog();
}

void Check::runStraight(const std::string& dropPath, bool nodeGiven) {
  doorPath_ = doorDir_;
  s_.doorPath = doorDir_;
  const tavrin::DropKind kind = tavrin::dropKindOfName(dropPath).value_or(tavrin::DropKind::Door32);
  const std::string name = tavrin::dropKindName(kind, 0);
  const std::string where = tavrin::resolvePath(dropPath);
  if (!tavrin::fileExists(where)) {
    const std::string message = where + " NOT FOUND!!!, Terminating...";
    std::string there = tavrin::whatIsAt(where);
    add({true, where, there.empty() ? "a regular file the door's check for a file does not find" : there,
         "the BBS writes " + name + " for the caller before it starts the door with -D", message,
         mendFor(there, "give -D the path the BBS writes " + name + " at (its node's directory)")});
    stop(Outcome::EndsAtStartUp, message);
    errorLog();
    return;
  }
  std::string text;
  bool tooLong = false;
  try {
    tavrin::File file = tavrin::File::open(where, tavrin::OpenKind::Binary);
    tooLong = file.size() > static_cast<std::int64_t>(tavrin::kDropFileLimit);
    if (!tooLong) text = file.readAt(0, static_cast<std::size_t>(file.size()));
  } catch (const tavrin::KitError& e) {
    add({true, where, "the file cannot be opened by this user (error " + std::to_string(e.number) + ")",
         "the door reads the drop file at start-up", "File access error #" + std::to_string(e.number),
         "give the BBS's user read access to it"});
    stop(Outcome::EndsAtStartUp, "File access error #" + std::to_string(e.number));
    errorLog();
    return;
  }
  tavrin::DropReading r;
  if (tooLong) r.problem = "more than " + std::to_string(tavrin::kDropFileLimit / 1024) + " KiB, which no drop file is";
  else r = tavrin::readDropText(kind, text);
  if (!r.problem.empty()) {
    const std::string message = tavrin::dropProblemMessage(kind, r);
    add({true, where + (r.problemLine ? " line " + std::to_string(r.problemLine) : ""), r.problem,
         name + " as the door reads it", message, "let the BBS write the drop file; do not edit it by hand"});
    stop(Outcome::EndsAtStartUp, message);
    errorLog();
    return;
  }
  if (!nodeGiven) {
    if (!r.nodeGiven) {
      const std::string message = name + " gives no node: add -N <node>!!!, Terminating...";
      add({true, where, "no node line", "the node comes from -N or the drop file", message,
           "pass the node with -N in the BBS's door entry"});
      stop(Outcome::EndsAtStartUp, message);
      errorLog();
      return;
    }
    node_ = r.node;
  }
  add({false, where, quoted(r.caller.handle) + " (" + quoted(r.caller.realName) + "), user " +
                         std::to_string(r.caller.userNumber) + ", " + std::to_string(r.minutesLeft) + " minutes left",
       "the caller as the door takes them; nothing of " + name + " is written back", "", ""});
  const std::string lineWhere = where + " line 1";
  if (r.line == tavrin::DropLine::Local) {
    if (!tavrin::standardIoIsTerminal()) {
      const char* message = "No terminal for local mode (comm port 0)!!!, Terminating...";
      add({true, lineWhere, "a local caller", "local mode plays on the door's own terminal, but standard input and "
                                                "output here are no terminal", message,
           "let the BBS say how the caller is connected, or start the door on a terminal"});
      stop(Outcome::EndsAtStartUp, message);
    } else {
      add({false, lineWhere, "a local caller", "local mode: the door's own terminal shows the door and takes the keys",
           "", ""});
    }
  } else if (r.line == tavrin::DropLine::Socket && r.handle >= 0) {
    add({false, where + " line 2", "socket handle " + std::to_string(r.handle),
         "the BBS must leave its caller's connected stream socket open at descriptor " + std::to_string(r.handle) +
             " when it starts the door; the door refuses anything else there (\"Socket handle " +
             std::to_string(r.handle) + " is not a connected stream socket!!!, Terminating...\"). The door runs "
             "headless and serves its screen on " + doorPath_ + "/node" + std::to_string(node_) + ".sock",
         "", "watch the node with 'parwick-admin watch " + doorDir_ + " " + std::to_string(node_) + "'"});
  } else if (r.line == tavrin::DropLine::Serial &&
             (kind == tavrin::DropKind::Door32 ||
              tavrin::serialDeviceFor(doorPath_, r.port).namedBy.rfind(tavrin::kPortMapFile, 0) == 0)) {
    s_.commPort = r.port;
    s_.commBaud = r.caller.lineSpeed;
    serialLine();
  } else {
    add({false, lineWhere, r.line == tavrin::DropLine::Socket ? "telnet, no handle (" + std::to_string(r.handle) + ")"
                                                             : "COM" + std::to_string(r.port) + ":",
         "the caller must be the door's standard input and output, as a BBS starts a native door on standard I/O (or "
         "a TCP port the door connects to with -P); the door runs headless and serves its screen on " +
             doorPath_ + "/node" + std::to_string(node_) + ".sock",
         "", "watch the node with 'parwick-admin watch " + doorDir_ + " " + std::to_string(node_) + "'"});
  }
  if (outcome_ == Outcome::Castle && r.minutesLeft < tavrin::kLeastMinutesLeft) {
    s_.timeLeft = r.minutesLeft;
    try {
      tavrin::timeLimitExit(s_, 1);
    } catch (const Stopped& stopped) {
      add({true, where, std::to_string(r.minutesLeft) + " minutes left",
           "a caller with fewer than " + std::to_string(tavrin::kLeastMinutesLeft) +
               " minutes is sent back at the first key wait",
           stopped.way.message, "the minutes are the caller's time left on the BBS; they come with the call"});
      stop(Outcome::EndsAtTitle, stopped.way.message);
    }
  }
  if (outcome_ == Outcome::Castle && !visitName_.empty() && !parwicksVisitFile()) otherVisitFile(tavrin::resolvePath(doorPath_ + "/" + visitName_));
  errorLog();
}

// In the words of The Parwick Stone (its title and castle), or of any door on the kit.
std::string summary(Outcome outcome, const std::string& message, std::size_t problems, std::size_t kissProblems,
                    bool parwick) {
  const std::string title = parwick ? "the title" : "the door's first screen";
  const std::string castle = parwick ? "the castle" : "the door's own screens";
  switch (outcome) {
    case Outcome::EndsAtStartUp:
      return "a visit would end at start-up, logging " + quoted(message);
    case Outcome::TurnedAway:
      if (!message.empty()) return "the caller would be turned away at the forest, and its <More> would log " + quoted(message);
      return "the caller would be turned away at the forest";
    case Outcome::EndsSilently:
      return "a visit would end before " + title + ", logging nothing";
    case Outcome::EndsAtTitle:
      return "a visit would end at " + title + ", logging " + quoted(message);
    case Outcome::Castle:
      break;
  }
  const std::string kisses = std::to_string(kissProblems) + (kissProblems == 1 ? " problem spoils" : " problems spoil") + " a kiss";
  if (problems == 0 && kissProblems == 0) return "a visit would reach " + castle;
  if (problems == 0) return "a visit would reach " + castle + " and be written back, but " + kisses;
  return "a visit would reach " + castle + ", but " + std::to_string(problems) +
         (problems == 1 ? " problem spoils it" : " problems spoil it") + (kissProblems == 0 ? "" : ", and " + kisses);
}

int Check::report(bool json) const {
  std::size_t problems = 0, kissProblems = 0;
  for (const auto& f : findings_) (f.kissOnly ? kissProblems : problems) += f.problem ? 1 : 0;
  const int code = outcome_ == Outcome::Castle && problems == 0 && kissProblems == 0 ? 0 : 1;
  const std::string node = std::to_string(node_);
  const std::string sum = summary(outcome_, stopMessage_, problems, kissProblems, parwicksVisitFile());
  // The message the door logs first on a visit without a kiss: the one that ends the visit,
  // else the first that spoils it.
  std::string logs = stopMessage_;
  for (const auto& f : findings_)
    if ((outcome_ == Outcome::Castle || outcome_ == Outcome::TurnedAway) && logs.empty() && f.problem && !f.kissOnly &&
        !f.doorLogs.empty())
      logs = f.doorLogs;
  if (json) {
    static constexpr const char* kOutcome[] = {"castle", "ends-at-start-up", "turned-away", "ends-silently",
                                               "ends-at-title"};
    std::printf("{\"door\":%s,\"node\":%d,\"outcome\":\"%s\",\"doorLogs\":%s,\"findings\":[", jsonBytes(doorDir_).c_str(),
                node_, kOutcome[static_cast<int>(outcome_)], jsonBytes(logs).c_str());
    for (std::size_t i = 0; i < findings_.size(); ++i) {
      const Finding& f = findings_[i];
      std::printf("%s{\"kind\":\"%s\",\"where\":%s,\"read\":%s,\"limit\":%s,\"doorLogs\":%s,\"action\":%s}",
                  i ? "," : "", !f.problem ? "note" : f.kissOnly ? "kiss-problem" : "problem", jsonBytes(f.where).c_str(), jsonBytes(f.read).c_str(),
                  jsonBytes(f.limit).c_str(), jsonBytes(f.doorLogs).c_str(), jsonBytes(f.action).c_str());
    }
    std::printf("],\"summary\":%s,\"exit\":%d}\n", jsonBytes(sum).c_str(), code);
    return code;
  }
  // Paths come from the host's files: their control bytes are shown, never obeyed.
  std::printf("Node %s of the door in %s, read as the door reads it:\n", node.c_str(), printable(doorDir_).c_str());
  for (const auto& f : findings_) {
    std::printf("\n%s %s\n", !f.problem ? "note   " : f.kissOnly ? "PROBLEM for a kiss:" : "PROBLEM", printable(f.where).c_str());
    if (!f.read.empty()) std::printf("  read:      %s\n", printable(f.read).c_str());
    if (!f.limit.empty()) std::printf("  meaning:   %s\n", printable(f.limit).c_str());
    if (!f.doorLogs.empty()) std::printf("  door logs: %s\n", quoted(f.doorLogs).c_str());
    if (!f.action.empty()) std::printf("  do:        %s\n", printable(f.action).c_str());
  }
  std::printf("\n%s check: node %s: %s\n", std::string(voice().name).c_str(), node.c_str(), printable(sum).c_str());
  return code;
}

}  // namespace

int checkCommand(const Args& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  bool json = false;
  // The kit's tool knows no door's visit file: without --visit-file it checks none.
  std::string visitName(voice().kit ? "" : kVisitFileName);
  std::string dropPath;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--visit-file") {
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].find('/') != std::string::npos)
        return usageError("check", "--visit-file needs a file name in DOORDIR", kHelp);
      visitName = args[++i];
    } else if (a == "--drop") {
      if (i + 1 >= args.size() || !tavrin::dropKindOfName(args[i + 1]))
        return usageError("check", "--drop needs the path of a DOOR32.SYS or DOOR.SYS", kHelp);
      dropPath = args[++i];
    } else if (a.starts_with("--")) {
      return usageError("check", "unknown option " + a, kHelp);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty() || words.size() > 2) return usageError("check", "give DOORDIR and at most a NODE", kHelp);
  int node = 1;
  if (words.size() == 2) {
    const std::string& n = words[1];
    if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(n) > 32767)
      return usageError("check", "NODE is a number from 0 to 32767 (the door's node field)", kHelp);
    node = std::stoi(n);
  }
  // A look only: no host or kit file is opened for writing, nothing is created.
  tavrin::setLookOnly(true);
  Check check(words[0], node, visitName);
  if (!dropPath.empty()) check.runStraight(dropPath, words.size() == 2);
  else check.run();
  return check.report(json);
}

}  // namespace parwick::admin
