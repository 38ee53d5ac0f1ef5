// tavrin-admin: the kit's own sysop tool, for any door built on tavrin. It runs the same
// subcommands as The Parwick Stone's tool, in its own name and without that door's defaults:
// the door and its visit file are always named.
#include <string_view>

#include "admin/admin.h"

namespace {

using parwick::admin::Command;

constexpr const char* kSampleHelp =
    "Usage: tavrin-admin sample [--driver] [--door32] --door PROGRAM DIR\n"
    "\n"
    "Lays out DIR/host (a VARN host directory: PLAYER.DAT with three players, the\n"
    "drop file INFO.1 of a local call by the first of them, NODE1.DAT) and DIR/door\n"
    "(the door's directory with its TAVRIN.DAT), then prints the command line that\n"
    "runs PROGRAM on this terminal as the host would.\n"
    "\n"
    "  --door PROGRAM  the door to run: a path (./build/hello is taken from here)\n"
    "                  or a program on PATH\n"
    "  --driver        the call comes through a driver (FOSSIL in INFO.1): the door\n"
    "                  takes this terminal as the caller's connection and runs\n"
    "                  headless; `tavrin-admin watch DIR/door 1` shows its screen\n"
    "  --door32        a door started straight by a BBS instead: DIR/door only, with\n"
    "                  the DOOR32.SYS of a local call (with --driver, of a telnet\n"
    "                  call on this terminal), run as PROGRAM -D DOOR32.SYS -N 1\n"
    "\n"
    "DIR is created if needed; its host and door directories must not exist yet or\n"
    "be empty. The host directory's path must fit the 31 characters TAVRIN.DAT\n"
    "holds, and no path may hold a control character. Nothing is made unless all of\n"
    "it can be: a failure takes back what was made.\n";

constexpr const char* kPlayersHelp =
    "Usage: tavrin-admin players [--json] PLAYERFILE\n"
    "\n"
    "Lists the records of a VARN player file (PLAYER.DAT): record number, name,\n"
    "level and the statistics a door's adjusters change. The records are the ones a\n"
    "door sees: a last record cut short counts when more than half of it is there,\n"
    "and its missing bytes read as zero. Names are shown with the glyphs of code\n"
    "page 437, as the door's screen shows them.\n"
    "\n"
    "  --json   one JSON array of objects; each text byte is its code page 437\n"
    "           glyph, written as a \\u escape above 127\n"
    "  --help   show this text\n";

constexpr const char* kNewPeriodHelp =
    "Usage: tavrin-admin new-period --visit-file NAME DOORDIR\n"
    "\n"
    "Begins a new period for a door that keeps a file of its own of who has visited:\n"
    "clears the visit file NAME of the door's directory DOORDIR, in every spelling of\n"
    "its name the door could read. A visit file of its own is removed; one the\n"
    "directory shares with other door directories, through a hard link or a symbolic\n"
    "link, is emptied in place, so every directory that shares it begins the new\n"
    "period. Each file removed or emptied is named. It also finishes or undoes, and\n"
    "names, the write-back of a door killed on its way out (its node's\n"
    "JOURNAL.<node>), and removes, and names, the drop file temporaries\n"
    "INFO$$$$.<node>.<suffix> such a door left in the host directory (line 1 of\n"
    "TAVRIN.DAT); a live door, on this machine or another, holds a lock on its own,\n"
    "which is left alone. Run it from the host's daily maintenance, while no node\n"
    "is in the door.\n";

constexpr const char* kWatchHelp =
    "Usage: tavrin-admin watch [--once] DOORDIR NODE\n"
    "\n"
    "Shows the screen of the door running on node NODE from DOORDIR when it runs\n"
    "headless (driver mode: its caller's connection is its standard I/O), and passes\n"
    "your keys to it as the SysOp's own: F1 adds five minutes, F2 takes five away,\n"
    "F3 returns the caller to VARN, F4 hangs up.\n"
    "\n"
    "Press Ctrl-] to detach; the door and its caller go on without you.\n"
    "\n"
    "  --once   print the node's screen once as text (each cell its code page 437\n"
    "           glyph, in UTF-8) and leave; needs no terminal\n"
    "  --help   show this text\n"
    "\n"
    "Only the door's own user or root may watch, and one watcher at a time.\n";

constexpr const char* kCheckHelp =
    "Usage: tavrin-admin check [--json] [--visit-file NAME] DOORDIR [NODE]\n"
    "       tavrin-admin check [--json] [--visit-file NAME] --drop FILE DOORDIR [NODE]\n"
    "\n"
    "Reads everything a visit on NODE (1 when not given) will read, exactly as a door\n"
    "on the kit reads it: DOORDIR/TAVRIN.DAT, the host directory it names, INFO.NODE,\n"
    "NODENODE.DAT, PLAYER.DAT and the caller's record. For each thing that would end\n"
    "or spoil the visit it prints a finding: the file and line, what was read, the\n"
    "limit it meets, the message the door would log, and what to do. One summary line\n"
    "ends the report. Run it as the user the BBS runs the door as, from the directory\n"
    "the BBS starts the door in. It writes nothing.\n"
    "\n"
    "Exit status: 0 when a visit would reach the door's own screens and be written\n"
    "back, 1 when something would end or spoil it, 2 on a usage error. With --json,\n"
    "one JSON object.\n"
    "\n"
    "  --visit-file NAME  the door's own file in DOORDIR, checked to be readable and\n"
    "                     appendable by the door\n"
    "  --drop FILE        a door started straight by a BBS with DOOR32.SYS or DOOR.SYS\n"
    "                     (-D FILE): FILE is read by the door's rules; DOORDIR is the\n"
    "                     directory the BBS starts the door in; NODE, when given, is\n"
    "                     the -N the BBS passes\n";

constexpr const char* kVarnHelp =
    "Usage: tavrin-admin varn [--local] [--plain] [--minutes N] --door PROGRAM\n"
    "                         [--files-only] DOORDIR NODE CALLER\n"
    "\n"
    "Does what VARN does when a caller on node NODE chooses the module: writes the\n"
    "drop file INFO.NODE in VARN's directory (line 1 of DOORDIR/TAVRIN.DAT) for\n"
    "CALLER, a name in PLAYER.DAT there (any case), writes NODENODE.DAT when it is\n"
    "missing, and then, in VARN's directory, becomes the door:\n"
    "  PROGRAM /CPDOORDIR /NNODE\n"
    "It is the same process: a signal the BBS sends it (SIGHUP on a hang-up) reaches\n"
    "the door. Start it from the BBS as the BBS starts a native door.\n"
    "\n"
    "Options:\n"
    "  --door PROGRAM  the door to run: a path (./build/hello is taken from here)\n"
    "                  or a program on PATH.\n"
    "  --local         comm port 0: the caller is at this terminal (a local visit).\n"
    "                  Without it the caller is on standard input and output, as a\n"
    "                  BBS hands a native door its caller (\"FOSSIL\", comm port 1).\n"
    "  --plain         a caller without ANSI (graphics mode 0).\n"
    "  --minutes N     the caller's minutes left (30 unless given).\n"
    "  --files-only    write the files, run nothing.\n"
    "\n"
    "NODE is a number from 0 to 32767. Nothing is written to standard output: in\n"
    "the caller's mode it is the caller's line.\n";

constexpr Command kCommands[] = {
    {"sample", "lay out a host and a door directory with a few players", parwick::admin::sampleCommand, kSampleHelp,
     "--door", "--door PROGRAM names the door to run"},
    {"players", "list the records of a VARN player file", parwick::admin::playersCommand, kPlayersHelp, "", ""},
    {"new-period", "begin a new period: clear a door's visit file", parwick::admin::newPeriodCommand,
     kNewPeriodHelp, "--visit-file", "--visit-file NAME names the door's visit file"},
    {"watch", "show a running node's screen and pass the SysOp keys", nullptr, kWatchHelp, "", ""},
    {"check", "tell what a visit on a node would meet, before a caller does", parwick::admin::checkCommand, kCheckHelp,
     "", ""},
    {"varn", "stand in for VARN: write a node's drop file for a caller and run the door", parwick::admin::varnCommand,
     kVarnHelp, "--door", "--door PROGRAM names the door to run"},
};

const char* helpOf(std::string_view command) {
  for (const auto& c : kCommands)
    if (c.name == command) return c.help;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  auto& voice = parwick::admin::voice();
  voice.name = "tavrin-admin";
  voice.kit = true;
  voice.helpOf = helpOf;
  return parwick::admin::runTool(argc, argv, kCommands, "The sysop's tool for doors built on the tavrin kit.\n\n");
}
