// What the caller's terminal is left with: a clear that lands the next screen at the top
// left on a VT100/xterm-class terminal too (which does not home on ESC[2J), and on every
// way out that still has the line the scroll region and origin mode the door set given
// back, so the host's own cursor positions land where it means them to. libvterm plays
// such a terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/watch_console.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

const std::string kGiveBack = "\x1b[r\x1b[?6l";

std::string screenAfter(const std::string& bytes) {
  VTermScreenReader term(25, 80);
  term.feedCp437(bytes);
  return term.screenText();
}

TEST(CallerTerminal, TheCastleStartsAtTheTopLeftOfAVt100) {
  DoorDir dir;
  dir.layOut();
  DoorRun run(dir);
  run.toCastle();
  VTermScreenReader term(25, 80);
  term.feedCp437(run.sent());
  EXPECT_EQ(term.rowText(1), "  The Parwick Stone - The Castle") << term.screenText();
  EXPECT_EQ(term.rowText(2).substr(0, 6), "-=-=-=") << term.screenText();
}

// From the castle, with a time-out an end that comes by itself needs.
struct WayOut {
  const char* name;
  DropSpec drop;
  std::string visitFile;
  std::function<void(DoorRun&, const DoorDir&)> play;
  std::string lastText;  // what the caller is sent last before the terminal is given back
};

void PrintTo(const WayOut& w, std::ostream* out) { *out << w.name; }

// The SysOp return key, typed at `parwick-admin watch`'s end of the node's socket.
void sysopReturns(DoorRun& run, const DoorDir& dir) {
  run.toCastle();
  WatchClient watcher;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDoorWait);
  while (watcher.attach(dir.door.string(), 1) != WatchClient::Attach::Attached &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(watcher.connected()) << watcher.reason();
  ASSERT_TRUE(watcher.sendKey(std::string{'\0', 61}));
}

class WaysOut : public testing::TestWithParam<WayOut> {};

TEST_P(WaysOut, GiveTheTerminalBackAfterTheLastText) {
  const WayOut& w = GetParam();
  DoorDir dir;
  dir.layOut(w.drop);
  if (!w.visitFile.empty()) writeBytes(dir.door / "parwick.dat", w.visitFile);
  DoorRun run(dir);
  w.play(run, dir);
  ASSERT_EQ(run.exitCode(), 0);
  const std::string& sent = run.sent();
  ASSERT_TRUE(sent.ends_with(kGiveBack)) << testing::PrintToString(sent.substr(sent.size() > 80 ? sent.size() - 80 : 0));
  const std::string before = sent.substr(0, sent.size() - kGiveBack.size());
  EXPECT_NE(before.rfind(w.lastText), std::string::npos) << w.lastText;
  EXPECT_EQ(before.find("\x1b[r"), std::string::npos);  // given back once, at the very end
  // The host draws its status on row 25 after the door: with the door's region and origin
  // mode still set, that would land on row 24.
  VTermScreenReader term(25, 80);
  term.feedCp437(sent + "\x1b[25;1HVARN");
  EXPECT_EQ(term.rowText(25).substr(0, 4), "VARN") << term.screenText();
}

INSTANTIATE_TEST_SUITE_P(
    CallerTerminal, WaysOut,
    testing::Values(
        WayOut{"Leaving", {}, "",
               [](DoorRun& run, const DoorDir&) {
                 run.toCastle();
                 run.keyAfter("", "q");
                 run.keyAfter("Press a key ...", " ");
               },
               "Press a key ..."},
        WayOut{"Kissing", {}, "",
               [](DoorRun& run, const DoorDir&) {
                 run.toCastle();
                 run.kissToPause();
                 run.keyAfter("", " ");
               },
               "Press a key ..."},
        WayOut{"TurnedAway", {}, "-1\r\n1\r\n",
               [](DoorRun& run, const DoorDir&) {
                 run.answerDetection();
                 run.keyAfter("<More>", " ");
               },
               "<More>"},
        WayOut{"TimeExpired", {.minutes = 0}, "",
               [](DoorRun& run, const DoorDir&) { run.answerDetection(); }, "Time expired! Terminating ..."},
        WayOut{"SysOpReturn", {}, "", sysopReturns, "The SysOp is Returning you to VARN!!"},
        // A visit file the game cannot take: the fatal path tells the caller first.
        WayOut{"FatalError", {}, "40000\r\n",
               [](DoorRun& run, const DoorDir&) { run.answerDetection(); },
               "Program ERROR, please notify the SysOp ..."}),
    [](const testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

// A terminal that never answered was never given a region or origin mode: nothing to give
// back, and nothing is sent for it.
TEST(CallerTerminal, ATerminalThatNeverAnsweredGetsNothingToUndo) {
  DoorDir dir;
  dir.layOut({.ansi = false});
  DoorRun run(dir);
  run.keyAfter("<More>", " ");
  run.awaitCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  ASSERT_EQ(run.exitCode(), 0);
  EXPECT_EQ(run.sent().find("\x1b[1;24r"), std::string::npos);
  EXPECT_EQ(run.sent().find("\x1b[r"), std::string::npos);
  EXPECT_TRUE(run.sent().ends_with("Press a key ...\r\n")) << screenAfter(run.sent());
}

}  // namespace
}  // namespace tavrin::test
