/*
 * Attaches to a running door by its directory and node number, then either prints its screen once
 * or mirrors it live on this terminal. runWatch reads the arguments and attaches the client;
 * nothing is shown before that succeeds. In the live view, follow draws each new image the client
 * receives and sends the keys typed here back through the same client. The view ends when the user
 * detaches, this terminal goes away, or the connection to the door closes, and the terminal is
 * restored before any closing message.
 */
#include "admin/watch.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "tavrin/clock.h"
#include "platform/consoles.h"
#include "platform/cp437.h"
#include "platform/signals.h"
#include "platform/watch_console.h"

namespace parwick::admin {
namespace {

// Ctrl-]: the telnet escape, which no door key uses.
constexpr char kDetachKey = 0x1D;

constexpr const char* kUsage =
    "Usage: parwick-admin watch [--once] DOORDIR NODE\n"
    "\n"
    "Shows the screen of the door running on node NODE from DOORDIR when it runs\n"
    "headless (driver mode: its caller's connection is its standard I/O), and passes\n"
    "your keys to it as the SysOp's own: F1 adds five minutes, F2 takes five away,\n"
    "F3 returns the caller to VARN, F4 hangs up. On a socket F4 shuts the connection\n"
    "down, so the caller is cut off although the host still holds the socket. On a pty\n"
    "or a pipe the door cannot hang up the host's line: F4 ends the visit with\n"
    "write-back and no message.\n"
    "\n"
    "Press Ctrl-] to detach; the door and its caller go on without you.\n"
    "\n"
    "  --once   print the node's screen once as text (each cell its code page 437\n"
    "           glyph, in UTF-8) and leave; needs no terminal\n"
    "  --help   show this text\n"
    "\n"
    "Only the door's own user or root may watch, and one watcher at a time. The\n"
    "watcher trusts only a door that runs as you, as root or as the owner of DOORDIR,\n"
    "and drops one that breaks the watch protocol.\n";

// from_chars must use up the whole text, so "12x" fails at the x, and an empty or overflowing
// number fails through ec. "-1" does parse and is turned away by the range test.
bool parseNode(std::string_view text, int& node) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, node);
  return ec == std::errc() && ptr == end && node >= 0 && node <= 32767;
}

// Each cell as its CP437 glyph in UTF-8, as the live view draws it: the door's bytes never
// reach the terminal as they stand.
void printScreen(const tavrin::ScreenImage& image) {
  for (int row = 1; row <= tavrin::kScreenRows; ++row) {
    // On a row of nothing but blanks the search finds no position, and npos + 1 wraps to 0, so the
    // erase empties the row and a bare newline is printed. The length 2 is given because the NUL
    // would otherwise end the literal early.
    std::string cells;
    for (int column = 1; column <= tavrin::kScreenColumns; ++column)
      cells.push_back(static_cast<char>(image.at(row, column).ch));
    // Blanks (and NUL, drawn as one) at the end of a row are not printed.
    cells.erase(cells.find_last_not_of(std::string(" \0", 2)) + 1);
    std::cout << tavrin::utf8FromCp437(cells) << '\n';
  }
  std::cout.flush();
}

int follow(tavrin::WatchClient& client, const std::string& doorDir, int node) {
  std::string note;
  auto console = tavrin::openTerminalConsole(0, 1, &note);
  if (!console) {
    if (note.empty()) note = "standard input and output must be a terminal";
    return fail("watch", note + " (or use --once)");
  }

  // A hang-up or kill of this tool must still give the terminal back.
  tavrin::installSignalHandlers();
  tavrin::SystemClock clock;
  // The image that came with the attach is drawn at once; the loop draws only when something new
  // arrives.
  console->render(client.screen());
  bool detached = false;
  // A terminal that went away without a hang-up signal ends the watch as one would.
  while (client.connected() && !detached && !tavrin::hangupRequested() && !console->lost()) {
    const std::array<int, 2> sources{console->waitFd(), client.fd()};
    // The wait ends on a key, on data from the door or after 1000 ms. That limit makes the loop
    // test its end conditions about once a second even when both sides are silent.
    clock.waitUntil(clock.monotonicMillis() + 1000, sources);
    if (client.receive()) console->render(client.screen());
    if (client.takeBell()) console->bell();
    // Waiting keys are read until none is left. Keys typed before Ctrl-] still reach the door,
    // while the detach key and those after it do not.
    for (std::string key = console->readKey(); !key.empty(); key = console->readKey()) {
      if (key.size() == 1 && key[0] == kDetachKey) {
        detached = true;
        break;
      }
      client.sendKey(key);
    }
  }
  // The terminal goes back to normal first, so that the note and the closing lines are not written
  // into the door's picture.
  console->restore();
  if (!note.empty()) warn("watch", note);
  // The user's own leaving is tested first, so a detach returns 0 even if the connection failed at
  // the same moment. Only a drop for which the client gives a reason counts as a failure.
  if (detached || tavrin::hangupRequested() || console->lost()) {
    std::cout << "Detached from node " << node << " in " << printable(doorDir) << ".\n";
  } else if (!client.reason().empty()) {
    return fail("watch", "dropped node " + std::to_string(node) + " in " + printable(doorDir) + ": " +
                             printable(client.reason()));
  } else {
    std::cout << "The door on node " << node << " in " << printable(doorDir)
              << " has ended, or stopped sending to this watcher.\n";
  }
  return 0;
}

}  // namespace

int runWatch(int argc, char** argv) {
  bool once = false;
  std::vector<std::string> operands;
  // Arguments are handled from left to right: --help ends the run at once, but an unknown option
  // before it is reported first. A lone "-" is taken as an operand.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--once") {
      once = true;
    } else if (arg.starts_with("-") && arg != "-") {
      return usageError("watch", "unknown option " + std::string(arg), kUsage);
    } else {
      operands.emplace_back(arg);
    }
  }
  int node = 0;
  if (operands.size() < 2) return usageError("watch", "too few arguments", kUsage);
  if (operands.size() > 2) return usageError("watch", "too many arguments", kUsage);
  if (!parseNode(operands[1], node))
    return usageError("watch", "the node is a number from 0 to 32767, not " + printable(operands[1]), kUsage);
  const std::string& doorDir = operands[0];

  tavrin::WatchClient client;
  if (client.attach(doorDir, node) != tavrin::WatchClient::Attach::Attached)
    return fail("watch", printable(client.reason()));
  // This path returns before follow, which opens the terminal, so --once also works with its
  // output sent to a file or pipe.
  if (once) {
    printScreen(client.screen());
    return 0;
  }
  return follow(client, doorDir, node);
}

}  // namespace parwick::admin
