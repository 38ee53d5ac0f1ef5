// parwick-admin varn DOORDIR NODE CALLER: stands in for VARN. It writes the node's drop file
// (and node file, when missing) for a caller of PLAYER.DAT, then becomes the door in VARN's
// directory with the command line VARN gives it, so a BBS can be wired to the module
// before VARN itself is set up, and a whole BBS-style session can be tried.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "admin/admin.h"
#include "kit/files/config.h"
#include "tavrin/player_record.h"
#include "tavrin/errors.h"
#include "tavrin/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace parwick::admin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommand = "varn";
constexpr const char* kHelp =
    "Usage: parwick-admin varn [--local] [--plain] [--minutes N] [--door PROGRAM]\n"
    "                          [--files-only] DOORDIR NODE CALLER...\n"
    "\n"
    "Does what VARN does when a caller on node NODE chooses the module: writes the\n"
    "drop file INFO.NODE in VARN's directory (line 1 of DOORDIR/TAVRIN.DAT) for\n"
    "CALLER, a name in PLAYER.DAT there (any case), writes NODENODE.DAT when it is\n"
    "missing, and then, in VARN's directory, becomes the door:\n"
    "  parwick /CPDOORDIR /NNODE\n"
    "CALLER is every word after NODE, joined by single blanks: a name with blanks\n"
    "may come quoted or as several words (a BBS that passes it unquoted).\n"
    "It is the same process: a signal the BBS sends it (SIGHUP on a hang-up) reaches\n"
    "the door. Start it from the BBS as the BBS starts a native door.\n"
    "\n"
    "Options:\n"
    "  --local         comm port 0: the caller is at this terminal (a local visit).\n"
    "                  Without it the caller is on standard input and output, as a\n"
    "                  BBS hands a native door its caller (\"FOSSIL\", comm port 1).\n"
    "  --plain         a caller without ANSI (graphics mode 0).\n"
    "  --minutes N     the caller's minutes left (30 unless given).\n"
    "  --door PROGRAM  the door to run: a path, or a name found in PATH's absolute\n"
    "                  directories (without it, the parwick beside this program,\n"
    "                  else the installed one).\n"
    "  --files-only    write the files, run nothing.\n"
    "\n"
    "NODE is a number from 0 to 32767. Nothing is written to standard output: in\n"
    "the caller's mode it is the caller's line.\n";

// The initial values are what a run without options gets. An empty door leaves the choice to
// doorProgram, and words collects the operands in the order given: DOORDIR, NODE, CALLER.
struct Options {
  bool local = false;
  bool plain = false;
  bool filesOnly = false;
  int minutes = 30;
  std::string door;
  std::vector<std::string> words;
};

bool wholeNumber(const std::string& text, int low, int high, int& value) {
  // Digits only, so signs and blanks are refused. The limit of six characters keeps std::stoi from
  // overflowing, as 999999 still fits an int; "000030" is read as 30, but "0000030" is refused.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // value is overwritten even when the range test then fails: 40000 against a high of 32767
  // returns false and leaves 40000 behind, so callers must not use it after a false.
  value = std::stoi(text);
  return value >= low && value <= high;
}

std::string crlfLines(std::initializer_list<std::string> items) {
  std::string text;
  for (const auto& item : items) text += item + "\r\n";
  return text;
}

// VARN's directory as the door will read it from TAVRIN.DAT line 1.
std::string hostDirectory(const std::string& doorDir, std::string& problem) {
  // Two outcomes give an empty string: a failure, which sets problem, and a first line that is
  // itself blank, which does not. The caller therefore has to test both problem and the result.
  try {
    tavrin::File f = tavrin::File::open(tavrin::resolvePath(doorDir + "/TAVRIN.DAT"), tavrin::OpenKind::Input);
    std::string line;
    if (!f.readLine(line)) {
      problem = printable(doorDir) + "/TAVRIN.DAT is empty";
      return "";
    }
    return std::string(tavrin::trimRight(tavrin::directoryField(line)));
  } catch (const tavrin::KitError& e) {
    problem = "cannot read " + printable(doorDir) + "/TAVRIN.DAT: " + tavrin::err::text(e.number);
    return "";
  }
}

// The caller's index in PLAYER.DAT (counted from 0), or -1.
int callerIndex(const std::string& playerFile, const std::string& caller, std::string& name,
                std::string& problem) {
  try {
    tavrin::File f = tavrin::File::open(playerFile, tavrin::OpenKind::Input);
    // The division drops an incomplete record at the end, so it is not searched here, although the
    // players command lists one that is more than half there.
    const std::int64_t records = f.size() / tavrin::kPlayerRecordLength;
    // Both sides are compared in upper case and without padding, so "brannoc" finds "Brannoc".
    // With duplicate names the first record wins.
    const std::string wanted = tavrin::upperAscii(tavrin::trimBlanks(caller));
    // The highest index tried is 32766, so the record number counted from 1 also stays within a
    // signed 16-bit value.
    for (std::int64_t i = 0; i < records && i <= 32766; ++i) {
      const std::string bytes = f.readAt(i * tavrin::kPlayerRecordLength, tavrin::kPlayerRecordLength);
      const tavrin::PlayerRecord r = tavrin::decodePlayerRecord(
          std::string_view(bytes).substr(0, tavrin::kPlayerKeyLength),
          std::string_view(bytes).substr(tavrin::kPlayerKeyLength));
      if (tavrin::upperAscii(tavrin::trimRight(r.name)) == wanted) {
        // The drop file gets the name as the record spells it, not as it was typed on the command
        // line.
        name = std::string(tavrin::trimRight(r.name));
        return static_cast<int>(i);
      }
    }
    problem = "no player named " + printable(caller) + " in " + printable(playerFile);
  } catch (const tavrin::KitError& e) {
    problem = "cannot read " + printable(playerFile) + ": " + tavrin::err::text(e.number);
  }
  // Reached after a search without a match and after a read error; problem says which.
  return -1;
}

// Written whole beside the file and renamed over it, as VARN's own files should be.
std::string writeWhole(const std::string& path, const std::string& bytes) {
  const std::string temporary = tavrin::ownTemporaryName(path);  // two runs on one node never share one
  try {
    // The bytes are synced and the file closed before the rename, so whoever opens path finds the
    // old content or the whole new one, never a part.
    tavrin::File file = tavrin::File::open(temporary, tavrin::OpenKind::Output);
    file.write(bytes);
    file.sync();
    file.close();
    tavrin::renameFile(temporary, path);
  } catch (const tavrin::KitError& e) {
    // The failed temporary is cleared away, and an error in doing so is ignored so that the
    // message tells of the first failure.
    std::error_code ec;
    fs::remove(temporary, ec);
    return "cannot write " + printable(path) + ": " + tavrin::err::text(e.number);
  }
  return "";
}

// The door as a whole path, fixed before VARN's directory is entered: the one --door names
// (a relative path taken from where the stand-in was started), else the parwick beside
// this program, else the one the install put in place. Never looked up on PATH, whose
// empty or relative entries would name a program in VARN's directory, which others may write.
std::string doorProgram(const Options& o, std::string& problem) {
  std::error_code ec;
  if (!o.door.empty() && o.door.find('/') != std::string::npos)
    return fs::absolute(o.door, ec).lexically_normal().string();
  if (!o.door.empty()) {
    // A bare name is looked up here, on PATH's whole (absolute) entries alone.
    const char* path = std::getenv("PATH");
    std::string entries = path ? path : "";
    for (std::size_t at = 0; at <= entries.size();) {
      const std::size_t end = std::min(entries.find(':', at), entries.size());
      const std::string entry = entries.substr(at, end - at);
      at = end + 1;
      if (entry.empty() || entry.front() != '/') continue;
      const fs::path candidate = fs::path(entry) / o.door;
      const fs::file_status st = fs::status(candidate, ec);
      if (fs::is_regular_file(st) && (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                          fs::perms::others_exec)) != fs::perms::none)
        return candidate.string();
    }
    problem = "no " + printable(o.door) + " in PATH's absolute directories; name the door by its path";
    return "";
  }
  std::vector<fs::path> places;
  const std::string self = tavrin::ownExecutable();
  if (!self.empty()) places.push_back(fs::path(self).parent_path() / "parwick");
  places.push_back(fs::path(PARWICK_INSTALLED_DOOR));
  for (const fs::path& place : places)
    if (fs::is_regular_file(place, ec)) return place.string();
  problem = "no parwick beside " + printable(self.empty() ? std::string("this program") : self) + " nor at " +
            printable(PARWICK_INSTALLED_DOOR) + "; name the door with --door PATH";
  return "";
}

}  // namespace

int varnCommand(const Args& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string text;
    if (a == "--local") o.local = true;
    else if (a == "--plain") o.plain = true;
    else if (a == "--files-only") o.filesOnly = true;
    else if (a == "--minutes") {
      if (!value(text) || !wholeNumber(text, 0, 32767, o.minutes))
        return usageError(kCommand, "--minutes takes a number from 0 to 32767", kHelp);
    } else if (a == "--door") {
      if (!value(o.door) || o.door.empty()) return usageError(kCommand, "--door takes a program", kHelp);
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError(kCommand, "unknown option " + a, kHelp);
    } else {
      o.words.push_back(a);
    }
  }
  if (o.words.size() < 3) return usageError(kCommand, "give DOORDIR, NODE and CALLER", kHelp);
  // A BBS that passes the caller's name unquoted (WWIV's %U) gives it as several words.
  std::string caller = o.words[2];
  for (std::size_t i = 3; i < o.words.size(); ++i) caller += " " + o.words[i];
  int node = 0;
  if (!wholeNumber(o.words[1], 0, 32767, node))
    return usageError(kCommand, "NODE is a number from 0 to 32767, not " + printable(o.words[1]), kHelp);

  std::error_code ec;
  const std::string doorDir = fs::absolute(o.words[0], ec).lexically_normal().string();
  std::string problem = doorCommandLineProblem(doorDir, node);
  if (!problem.empty()) return fail(kCommand, problem);
  const std::string host = hostDirectory(doorDir, problem);
  if (!problem.empty()) return fail(kCommand, problem);
  // The door reads line 1 again once it runs in VARN's directory: a relative one would be
  // taken from there a second time.
  if (host.empty() || host.front() != '/')
    return fail(kCommand, "line 1 of " + printable(doorDir) + "/TAVRIN.DAT, VARN's directory, is not an absolute path: " +
                              printable(host));
  const std::string& hostDir = host;
  std::string name;
  const int index = callerIndex(tavrin::resolvePath(hostDir + "PLAYER.DAT"), caller, name, problem);
  if (index < 0) return fail(kCommand, problem);

  const std::string n = std::to_string(node);
  const std::string drop = crlfLines({std::to_string(index), o.plain ? "0" : "3", "RIP NO", "FAIRY NO",
                                      std::to_string(o.minutes), name, "VARN stand-in", std::string(voice().name) + " varn",
                                      o.local ? "0" : "1", "38400", "38400", o.local ? "LOCAL" : "FOSSIL", "", ""});
  problem = writeWhole(tavrin::resolvePath(hostDir + "INFO." + n), drop);
  const std::string nodeFile = tavrin::resolvePath(hostDir + "NODE" + n + ".DAT");
  if (problem.empty() && !tavrin::fileExists(nodeFile))
    problem = writeWhole(nodeFile, crlfLines({"NODE " + n, "PORT 4"}));
  if (!problem.empty()) return fail(kCommand, problem);
  if (o.filesOnly) return 0;

  const std::string program = doorProgram(o, problem);
  if (program.empty()) return fail(kCommand, problem);
  try {
    tavrin::changeDirectory(hostDir);
  } catch (const tavrin::KitError& e) {
    return fail(kCommand, "cannot enter " + printable(hostDir) + ": " + tavrin::err::text(e.number));
  }
  const std::string why = tavrin::execProgram(program, {"/CP" + doorDir, "/N" + n});
  return fail(kCommand, "cannot run " + printable(program) + ": " + why);
}

}  // namespace parwick::admin
