// A terminal type the machine does not know (TERM unset, or a new terminal's own type on
// an older server): the door's local screen and `parwick-admin watch` fall back to a basic
// description and say so once; when not even that exists, watch names the type.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>


#include "platform/watch_console.h"
#include "support/admin_run.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct TermCase {
  const char* term;  // nullptr: unset
  const char* says;
};
constexpr TermCase kUnknownTerminals[] = {
    {"xterm-nonesuch", "the terminal type 'xterm-nonesuch' is not known here; drawing for 'xterm'"},
    {nullptr, "TERM is not set; drawing for 'xterm'"},
};

PtyOptions terminalOf(const TermCase& c, const DoorDir& dir) {
  PtyOptions o;
  o.workingDirectory = dir.host.string();
  o.env = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  if (c.term) o.env["TERM"] = c.term;
  else o.unsetEnv = {"TERM"};
  return o;
}

// A local-mode visit on such a terminal shows its screens and takes its keys.
TEST(TerminalTypeE2E, TheLocalDoorFallsBackAndSaysSoOnce) {
  for (const auto& c : kUnknownTerminals) {
    SCOPED_TRACE(c.says);
    DoorDir dir;
    dir.layOut({.commPort = 0});
    PtyProcess door = PtyProcess::exec(PARWICK_BINARY, {"/CP" + dir.door.string(), "/N1"}, terminalOf(c, dir));
    for (auto [prompt, key] : {std::pair{"<More>", " "}, {"command,", "q"}, {"Press", " "}}) {
      ASSERT_TRUE(keyAfter(door, prompt, key, kDoorWait)) << prompt << door.transcript();
    }
    auto status = door.waitForExit(kDoorWait);
    ASSERT_TRUE(status && status->exitedWith(0));
    EXPECT_EQ(occurrences(door.transcript(), std::string("parwick: ") + c.says + "\r\n"), 1u) << door.transcript();
    EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
  }
}

// The watcher on such a terminal draws the node and detaches on Ctrl-].
TEST(TerminalTypeE2E, WatchFallsBackAndSaysSoOnce) {
  for (const auto& c : kUnknownTerminals) {
    SCOPED_TRACE(c.says);
    DoorDir dir;
    dir.layOut();  // driver mode: the door is headless and serves its node
    DoorRun door(dir);
    door.answerDetection();
    ASSERT_TRUE(door.process.readUntil("<More>", kDoorWait));
    PtyProcess watch = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", dir.door.string(), "1"}, terminalOf(c, dir));
    ASSERT_TRUE(watch.readUntil("The Parwick Stone", kDoorWait)) << watch.transcript();
    // Ctrl-] once the watcher waits for its keys: typed while it still sets its terminal up,
    // the key could go with the modes it replaces.
    ASSERT_TRUE(watch.waitUntilReading(kDoorWait)) << watch.transcript();
    watch.write("\x1d");
    auto status = watch.waitForExit(kDoorWait);
    ASSERT_TRUE(status && status->exitedWith(0)) << watch.transcript();
    EXPECT_EQ(occurrences(watch.transcript(), std::string("parwick-admin watch: ") + c.says + "\r\n"), 1u)
        << watch.transcript();
    door.keyAfter("", " ");
    door.keyAfter("command,", "q");
    door.keyAfter("Press a key ...", " ");
    EXPECT_EQ(door.exitCode(), 0);
  }
}

// A machine with no terminal descriptions at all: run in a mount namespace of its own
// where every terminfo directory is an empty one.
PtyOptions withoutTerminfo(const DoorDir& dir) {
  PtyOptions o = terminalOf(kUnknownTerminals[0], dir);
  o.beforeStart = [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(126);
    for (const char* d : {"/usr/share/terminfo", "/lib/terminfo", "/etc/terminfo"})
      mount("tmpfs", d, "tmpfs", 0, nullptr);  // a directory that is not there is nothing to hide
  };
  return o;
}

// There the local door says at once which type it lacks.
TEST(TerminalTypeE2E, TheLocalDoorNamesTheTypeWhenNoneIsKnown) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding the terminal descriptions needs root";
  DoorDir dir;
  dir.layOut({.commPort = 0});
  PtyProcess door = PtyProcess::exec(PARWICK_BINARY, {"/CP" + dir.door.string(), "/N1"}, withoutTerminfo(dir));
  EXPECT_TRUE(door.readUntil("parwick: the terminal type 'xterm-nonesuch' is not known here, nor is any basic type "
                             "('xterm', 'vt100')\r\n",
                             kDoorWait))
      << door.transcript();
  door.kill();
}

// And watch says which type it lacks.
TEST(TerminalTypeE2E, WatchNamesTheTypeWhenNoneIsKnown) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding the terminal descriptions needs root";
  DoorDir dir;
  WatchConsole node(dir.door.string(), 1);
  PtyOptions o = withoutTerminfo(dir);
  PtyProcess watch = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", dir.door.string(), "1"}, o);
  ReadResult said{};
  for (int i = 0; i < 1000 && !said; ++i) {
    node.serve();
    said = watch.readUntil("(or use --once)", 10);
  }
  auto status = watch.waitForExit(kDoorWait);
  ASSERT_TRUE(status && status->exitedWith(1)) << watch.transcript();
  EXPECT_NE(watch.transcript().find("parwick-admin watch: the terminal type 'xterm-nonesuch' is not known here, "
                                    "nor is any basic type ('xterm', 'vt100') (or use --once)\r\n"),
            std::string::npos)
      << watch.transcript();
}

}  // namespace
}  // namespace tavrin::test
