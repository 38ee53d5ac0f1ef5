// parwick-admin sample DIR: a VARN host directory and a door directory, ready for a local run.
// Everything is checked before anything is made, and a layout that fails part-way is
// taken away again: the sysop gets a whole sample or none.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "admin/admin.h"
#include "tavrin/player_record.h"
#include "tavrin/errors.h"
#include "kit/session/startup.h"
#include "tavrin/text.h"
#include "platform/admin_files.h"
#include "platform/files.h"

namespace parwick::admin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommand = "sample";
constexpr const char* kHelp =
    "Usage: parwick-admin sample [--driver] [--door32] [--door PROGRAM] DIR\n"
    "\n"
    "Lays out DIR/host (a VARN host directory: PLAYER.DAT with three players, the\n"
    "drop file INFO.1 of a local call by the first of them, NODE1.DAT) and DIR/door\n"
    "(the door's directory with its TAVRIN.DAT), then prints the command line that\n"
    "runs the door on this terminal.\n"
    "\n"
    "  --driver        the call comes through a driver (FOSSIL in INFO.1): the door\n"
    "                  takes this terminal as the caller's connection and runs\n"
    "                  headless; `parwick-admin watch DIR/door 1` shows its screen\n"
    "  --door32        a door started straight by a BBS instead (named by --door):\n"
    "                  DIR/door only, with the DOOR32.SYS of a local call (with\n"
    "                  --driver, of a telnet call on this terminal), run as\n"
    "                  PROGRAM -D DOOR32.SYS -N 1\n"
    "  --door PROGRAM  the door to run: any door built on the tavrin kit (parwick\n"
    "                  when not given)\n"
    "\n"
    "DIR is created if needed; its host and door directories must not exist yet.\n"
    "DIR must be yours and writable by nobody else (mktemp -d makes one), and every\n"
    "directory above it yours or root's, writable by others only when sticky.\n"
    "The host directory's path must fit the 31 characters TAVRIN.DAT\n"
    "holds, and no path may hold a control character. Nothing is made unless all of\n"
    "it can be: a failure takes back what was made.\n";

// TAVRIN.DAT holds the host directory in a field of 31 characters.
constexpr std::size_t kHostPathWidth = 31;

// The entries of kPlayers fill these members by position, so the order here is a contract with
// that table: Brannoc's 42, 50, 30, 25, 12, 40 go to hp, mh, de, st, ch, ge. Two members swapped
// here would still compile and quietly change the records. go and xp are 32 bits wide because
// values such as 4100000 do not fit 16.
struct SamplePlayer {
  const char* name;
  const char* longName;
  std::int16_t level;
  std::int16_t hp, mh, de, st, ch, ge;
  std::int32_t go, xp;
};

// The first entry is also the caller: sampleCommand puts its name in INFO.1 beside the record
// index 0, so a player put in front of it becomes the caller as well. The "3 players" in the
// closing message is fixed text and has to follow the size of this table.
constexpr SamplePlayer kPlayers[] = {
    {"Brannoc", "Brannoc the Wanderer", 3, 42, 50, 30, 25, 12, 40, 1200, 5400},
    {"Elsbeth", "Elsbeth of the Mill", 7, 160, 180, 150, 140, 30, 210, 56000, 98000},
    {"Mordane", "Mordane, Knight of Varn", 12, 900, 1000, 1500, 1400, 80, 2000, 4100000, 2500000},
};

// Both names are brought to the fixed widths of their fields, 20 and 50, before the record is
// encoded. statHs is not taken from the table and stays as a fresh PlayerRecord has it.
tavrin::PlayerRecord recordOf(const SamplePlayer& p) {
  tavrin::PlayerRecord r;
  r.name = tavrin::fixedWidth(p.name, 20);
  r.longName = tavrin::fixedWidth(p.longName, 50);
  r.level = p.level;
  r.statHp = p.hp;
  r.statMh = p.mh;
  r.statDe = p.de;
  r.statSt = p.st;
  r.statCh = p.ch;
  r.statGe = p.ge;
  r.statGo = p.go;
  r.statXp = p.xp;
  return r;
}

// Each item gets its CR LF, the last one too, and an empty item becomes a blank line: {"LOCAL",
// ""} gives "LOCAL\r\n\r\n".
std::string lines(std::initializer_list<std::string> items) {
  std::string text;
  for (const auto& item : items) text += item + "\r\n";
  return text;
}

// A word the shell passes on as it stands.
std::string shellQuoted(const std::string& word) {
  // Only words made wholly of characters from this list go unquoted. An empty word has to be
  // quoted, or the shell would drop it from the command line.
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_/.,:+=@%-") == std::string::npos)
    return word;
  // Inside single quotes the shell takes everything literally except the quote itself, so each
  // quote closes the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why dir cannot take a sample, or "": it must be new, or a directory (an empty one when
// it is to hold the sample's files).
std::string unusable(const fs::path& dir, bool mustBeEmpty = true) {
  std::error_code ec;
  // The link itself is looked at here, so a dangling link counts as something in the way. The next
  // test follows links: a link to a directory is accepted, a dangling one is refused as not a
  // directory.
  if (!fs::exists(fs::symlink_status(dir, ec))) return "";
  if (!fs::is_directory(fs::status(dir, ec))) return printable(dir.string()) + " exists and is not a directory";
  if (mustBeEmpty && !fs::is_empty(dir, ec)) return printable(dir.string()) + " is not empty";
  return "";
}

// Why the sample could be changed under the sysop's feet, or "". The door's log and the
// sysop's runs follow what the sample holds, so another user who could swap host/ would
// have commands run as the sysop: host/ and door/ are made here, and DIR (or the nearest
// directory above it that is there) is nobody else's to write.
std::string madeByOthers(const fs::path& root, const fs::path& host, const fs::path& door) {
  std::error_code ec;
  for (const fs::path& made : {host, door})
    if (fs::exists(fs::symlink_status(made, ec)))
      return printable(made.string()) + " is there already; sample lays out only into directories it makes";
  fs::path there = root;
  while (!fs::exists(fs::symlink_status(there, ec)) && there != there.parent_path()) there = there.parent_path();
  const std::string why = tavrin::othersMayChange(there.string(), there == root);
  if (why.empty()) return "";
  return printable(why) + "; lay the sample out in a directory of your own (mktemp -d)";
}

// What the layout made, taken back in reverse order unless it is kept.
class Layout {
 public:
  ~Layout() {
    if (kept_) return;
    std::error_code ec;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, ec);
  }
  // Creates dir and the parents it lacks. Empty, or why not.
  std::string makeDirectories(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!fs::create_directory(*it, ec) || ec)
        return "cannot create " + printable(it->string()) + ": " + (ec ? ec.message() : "it exists");
      made_.push_back(*it);
      // Nobody else may swap what the sample holds, whatever the umask gives the group.
      fs::permissions(*it, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
    }
    return "";
  }
  std::string writeFile(const fs::path& path, const std::string& bytes) {
    made_.push_back(path);
    try {
      tavrin::File file = tavrin::File::open(path.string(), tavrin::OpenKind::Output);
      file.write(bytes);
      file.sync();
      file.close();
    } catch (const tavrin::KitError& e) {
      return "cannot write " + printable(path.string()) + ": " + tavrin::err::text(e.number);
    }
    return "";
  }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> made_;
  bool kept_ = false;
};

// Why the sample's paths would not work for the door, or "".
std::string pathProblem(const fs::path& root, const std::string& hostLine, const fs::path& door) {
  // Checking root is enough, since the host and door paths only add plain fixed names to it.
  for (unsigned char c : root.string())
    if (c < 0x20 || c == 0x7F)
      return "the path " + printable(root.string()) +
             " holds a control character, which TAVRIN.DAT and the door's command line cannot carry";
  // hostLine includes its closing slash. "/host/" takes 6 of the 31 characters, which leaves at
  // most 25 for root.
  if (hostLine.size() > kHostPathWidth)
    return "the host directory " + printable(hostLine) + " is longer than the " +
           std::to_string(kHostPathWidth) + " characters TAVRIN.DAT can hold; choose a shorter DIR";
  const std::string problem = doorCommandLineProblem(door.string(), 1);
  return problem.empty() ? "" : problem + "; choose another DIR";
}

}  // namespace

std::string doorCommandLineProblem(const std::string& doorDir, int node) {
  // The line is built as the door will get it, run through the kit's own parser and compared with
  // what went in. If the path or node comes back changed, or an option nobody asked for is set,
  // part of the directory was read as a switch. varnCommand makes the same test with its own node.
  const tavrin::CommandLine line = tavrin::parseCommandLine("/CP" + doorDir + " /N" + std::to_string(node));
  if (!line.pathValid || line.doorPath != doorDir || line.nodeNumber != node || line.debug ||
      line.handshakeType != 0 || line.forceColourCrtc)
    return "the door's command line cannot name " + printable(doorDir) +
           " (a word of it starts with /N, /HS, /DB or /M)";
  return "";
}

namespace {

// A door started straight by a BBS: its directory with the BBS's DOOR32.SYS, nothing else.
int layOutDoor32(const fs::path& root, const fs::path& door, bool driver, const std::string& program) {
  for (const std::string& problem : {unusable(root, false), unusable(door)})
    if (!problem.empty()) return fail(kCommand, problem);
  for (unsigned char c : root.string())
    if (c < 0x20 || c == 0x7F)
      return fail(kCommand, "the path " + printable(root.string()) + " holds a control character");
  // Comm type 0 is a local call; 2 with no handle (-1) a telnet call on standard I/O, as
  // ENiGMA½ writes it.
  const std::string drop = lines({driver ? "2" : "0", driver ? "-1" : "0", "38400", "The Sample BBS", "1",
                                  "Brannoc the Wanderer", kPlayers[0].name, "20", "30", "1", "1"});
  Layout layout;
  std::string problem = layout.makeDirectories(door);
  if (problem.empty()) problem = layout.writeFile(door / "DOOR32.SYS", drop);
  if (!problem.empty()) return fail(kCommand, problem);
  layout.keep();
  std::printf("Sample laid out in %s:\n", printable(root.string()).c_str());
  std::printf("  %s/  DOOR32.SYS (a %s call by %s)\n\n", printable(door.string()).c_str(),
              driver ? "telnet" : "local", kPlayers[0].name);
  if (driver)
    std::printf("This terminal is the caller's connection; watch the door from another with\n"
                "  %s watch %s 1\n\n",
                std::string(voice().name).c_str(), shellQuoted(door.string()).c_str());
  std::printf("Run the door as a BBS would:\n  cd %s && %s -D DOOR32.SYS -N 1\n", shellQuoted(door.string()).c_str(),
              shellQuoted(program).c_str());
  return 0;
}

}  // namespace

int sampleCommand(const Args& given) {
  bool driver = false;
  bool door32 = false;
  bool doorGiven = false;
  std::string program = "parwick";
  Args args;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--driver") {
      driver = true;
    } else if (given[i] == "--door32") {
      door32 = true;
    } else if (given[i] == "--door" && i + 1 < given.size() && !wantsHelp(given)) {
      program = given[++i];
      doorGiven = true;
      if (program.empty()) return usageError(kCommand, "--door needs a program", kHelp);
    } else if (given[i] == "--door" && !wantsHelp(given)) {
      return usageError(kCommand, "--door needs a program", kHelp);
    } else {
      args.push_back(given[i]);
    }
  }
  if (auto code = helpOrUsage(kCommand, args, kHelp, 1)) return *code;
  // The Parwick Stone is a VARN module: a DOOR32.SYS is for another door.
  if (door32 && !doorGiven && !voice().kit)
    return usageError(kCommand, "--door32 lays out a door started straight by a BBS: name it with --door PROGRAM", kHelp);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(args[0], ec), ec);
  if (ec) return fail(kCommand, "cannot resolve " + printable(args[0]) + ": " + ec.message());
  // The printed command runs in the host directory: a door named by a relative path is
  // named from here instead, and one that is not here is refused.
  if (program.find('/') != std::string::npos && program[0] != '/') {
    const fs::path resolved = fs::absolute(program, ec).lexically_normal();
    if (ec) return fail(kCommand, "cannot resolve " + printable(program) + ": " + ec.message());
    if (!fs::is_regular_file(resolved, ec) || access(resolved.c_str(), X_OK) != 0)
      return fail(kCommand, "no door program at " + printable(resolved.string()) +
                                ": build the door first, or run sample from where its path starts, or give an "
                                "absolute path");
    program = resolved.string();
  }
  const fs::path host = root / "host";
  const fs::path door = root / "door";
  const std::string hostLine = host.string() + "/";
  if (door32) return layOutDoor32(root, door, driver, program);

  for (const std::string& problem : {pathProblem(root, hostLine, door), unusable(root, false), unusable(host),
                                     unusable(door), madeByOthers(root, host, door)})
    if (!problem.empty()) return fail(kCommand, problem);

  std::string players;
  for (const auto& p : kPlayers) {
    const tavrin::PlayerRecord r = recordOf(p);
    players += tavrin::encodePlayerKey(r) + tavrin::encodePlayerData(r);
  }
  const std::string config =
      lines({hostLine, hostLine, "The Sample BBS", "Sysop", "Varn", voice().kit ? "The Sample Door" : "Castle Parwick"});
  // Comm port 0 is a local call; a FOSSIL line is a connection the host hands over.
  const std::string drop = lines({"0", "3", "RIP NO", "FAIRY NO", "30", kPlayers[0].name, "Sample caller",
                                  "Sample BBS", driver ? "1" : "0", "38400", "38400", driver ? "FOSSIL" : "LOCAL",
                                  "", ""});
  const std::string node = lines({"NODE 1", "PORT 4"});

  Layout layout;
  std::string problem = layout.makeDirectories(host);
  if (problem.empty()) problem = layout.makeDirectories(door);
  for (const auto& [path, bytes] : {std::pair{host / "PLAYER.DAT", players}, {host / "INFO.1", drop},
                                    {host / "NODE1.DAT", node}, {door / "TAVRIN.DAT", config}})
    if (problem.empty()) problem = layout.writeFile(path, bytes);
  if (!problem.empty()) return fail(kCommand, problem);
  layout.keep();

  const std::string shownHost = printable(host.string()), shownDoor = printable(door.string());
  std::printf("Sample laid out in %s:\n", printable(root.string()).c_str());
  std::printf("  %s/  PLAYER.DAT (3 players), INFO.1 (a %s call by %s), NODE1.DAT\n", shownHost.c_str(),
              driver ? "driver" : "local", kPlayers[0].name);
  std::printf("  %s/  TAVRIN.DAT\n\n", shownDoor.c_str());
  if (driver)
    std::printf("This terminal is the caller's connection; watch the door from another with\n"
                "  %s watch %s 1\n\n",
                std::string(voice().name).c_str(), shellQuoted(door.string()).c_str());
  std::printf("Run the door as the host would:\n  cd %s && %s %s /N1\n", shellQuoted(host.string()).c_str(),
              shellQuoted(program).c_str(), shellQuoted("/CP" + door.string()).c_str());
  return 0;
}

}  // namespace parwick::admin
