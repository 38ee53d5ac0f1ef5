// The whole door in-process: start-up on files in a temporary directory, a recording line
// for the caller, a clock that moves only when the door waits.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "game/parwick.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"
#include "kit/comm/comm.h"
#include "tavrin/session.h"
#include "tavrin/errors.h"
#include "kit/session/startup.h"
#include "tavrin/text.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "support/door_screens.h"
#include "tavrin/testing/fakes.h"

namespace parwick {
namespace {

using tavrin::test::DoorDir;
using tavrin::test::DropSpec;
using tavrin::test::FakeClock;
using tavrin::test::FakeConsole;
using tavrin::test::RecordingLine;
using tavrin::test::readBytes;
using tavrin::test::writeBytes;
using namespace tavrin::test::screens;

// The caller's side outlives the door's hold on it: the door releases its line on the way out.
class BorrowedLine final : public tavrin::Line {
 public:
  explicit BorrowedLine(RecordingLine& line) : line_(line) {}
  bool charWaiting() override { return line_.charWaiting(); }
  std::uint8_t readChar() override { return line_.readChar(); }
  void send(std::string_view bytes) override { line_.send(bytes); }
  bool carrierLost() const override { return line_.carrierLost(); }
  void setDtr(bool on) override { line_.setDtr(on); }
  void close() override { line_.close(); }
  int waitFd() const override { return line_.waitFd(); }

 private:
  RecordingLine& line_;
};

class DoorTest : public ::testing::Test {
 protected:
  DoorTest() : session(clock, console) {
    session.line.comm.setOpener([this](const tavrin::CommOpenRequest&, std::int16_t& irq) {
      line = &caller;
      opened = true;
      openedAt = clock.monotonicMillis();
      irq = tavrin::kFossilSignature;
      if (answerAfterMs >= 0) {
        RecordingLine* l = line;
        clock.after(answerAfterMs, [l] { l->type("\x1b[1;1R"); });
      }
      return std::make_unique<BorrowedLine>(caller);
    });
    startDir = tavrin::workingDirectory();
  }
  ~DoorTest() override { tavrin::changeDirectory(startDir); }

  // The caller's keys, one a second from 5 s on: each comes while the door waits for it.
  void keys(std::initializer_list<std::string> list) {
    std::int64_t at = 5000;
    for (const auto& k : list) {
      clock.after(at, [this, k] {
        if (line) line->type(k);
        else console.press(k);
      });
      at += 1000;
    }
  }
  void run() {
    tavrin::changeDirectory(dir.host.string());
    EXPECT_EQ(runDoor(session, dir.commandTail()), 0);
  }
  std::string sent() const { return line ? line->sent : std::string(); }
  // The error log of a run: where it started (the host directory) or, once start-up made
  // it current, the door's directory.
  std::string errorLog() const {
    std::string log;
    for (const auto& d : {dir.host, dir.door})
      if (tavrin::fileExists((d / "TAVRIN.ERR").string())) log += readBytes(d / "TAVRIN.ERR");
    return log;
  }

  DoorDir dir;
  FakeClock clock;
  FakeConsole console;
  RecordingLine caller;
  tavrin::Session session;
  RecordingLine* line = nullptr;
  bool opened = false;
  std::int64_t openedAt = -1;
  std::int64_t answerAfterMs = 300;
  std::string startDir;
};

TEST_F(DoorTest, AnsiCallerSeesTitleAndCastleAndLeavesUnchanged) {
  dir.layOut();
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  keys({" ", "x", "?", "q", " "});
  run();
  const std::string title = "  " + sgr(2) + "The Parwick Stone" + sgr(10) + " v1.0     " + CRLF + sgr(3);
  const std::string expectedStart = ESC + "[6n" + ESC + "[1;24r" + ESC + "[?6h" + ESC + "[0;40;37m" + ESC +
                                    "[2J" + ESC + "[H" + title;
  ASSERT_GE(sent().size(), expectedStart.size());
  EXPECT_EQ(sent().substr(0, expectedStart.size()), expectedStart);
  // "?" redraws the whole castle; "x" printed nothing, each key wait only sets the colour
  // again with blink off.
  const std::string castle = castleAnsi("Brannoc");
  const auto first = sent().find(castle);
  ASSERT_NE(first, std::string::npos);
  const std::size_t second = first + castle.size() + 2 * sgr(3).size();
  EXPECT_EQ(sent().substr(first + castle.size(), second - first - castle.size()), sgr(3) + sgr(3));
  EXPECT_EQ(sent().substr(second, castle.size()), castle);
  const std::string leave = sgr(3) + ansiLine(sgr(0) + ".") +
                            ansiLine("  " + sgr(2) + "You decide that you don't want to kiss the parwick stone right now.");
  EXPECT_EQ(sent().substr(second + castle.size(), leave.size()), leave);
  EXPECT_NE(sent().find("Press a key ...", second + castle.size()), std::string::npos);

  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
  EXPECT_EQ(errorLog(), "");
  EXPECT_EQ(console.bells, 0);
}

TEST_F(DoorTest, WithoutAnsiTheCastleIsPlainText) {
  dir.layOut({.ansi = false});
  keys({" ", "Q", " "});
  run();
  const std::string expectedStart = ESC + "[6n" + ESC + "[1;24r" + ESC + "[?6h" + "\x0c" +
                                    "  The Parwick Stone v1.0     \r\n";
  EXPECT_EQ(sent().substr(0, expectedStart.size()), expectedStart);
  EXPECT_NE(sent().find(castlePlain("Brannoc") + ".\r\n  You decide that you don't want"), std::string::npos);
}

TEST_F(DoorTest, TerminalThatNeverAnswersLosesAnsiAfterThreeSeconds) {
  answerAfterMs = -1;
  dir.layOut();
  const std::int64_t start = clock.monotonicMillis();
  keys({" ", "Q", " "});
  // The first key is due at 5 s; start-up must have given up at 1 s banner + 3 s.
  clock.at(start + 4500, [this] { EXPECT_EQ(session.ansiMode, 0); });
  run();
  EXPECT_EQ(console.bells, 1);
  const std::string expectedStart = ESC + "[6n" + "\x0c" + "  The Parwick Stone v1.0     \r\n";
  EXPECT_EQ(sent().substr(0, expectedStart.size()), expectedStart);
  EXPECT_NE(sent().find(castlePlain("Brannoc")), std::string::npos);
}

TEST_F(DoorTest, AnswerOnlyInTheThirdSecondCountsAsNone) {
  answerAfterMs = 2500;
  dir.layOut();
  keys({" ", "Q", " "});
  run();
  EXPECT_EQ(console.bells, 1);
  EXPECT_EQ(sent().substr(0, 5), ESC + "[6n" + "\x0c");
}

TEST_F(DoorTest, AnswerInTheSecondSecondKeepsAnsi) {
  answerAfterMs = 1500;
  dir.layOut();
  keys({" ", "Q", " "});
  run();
  EXPECT_EQ(console.bells, 0);
  EXPECT_EQ(sent().substr(0, 4 + 7 + 5), ESC + "[6n" + ESC + "[1;24r" + ESC + "[?6h");
}

// Start-up on its own: exactly what the caller was sent by the time it returns, and the
// state it leaves behind for the game.
TEST_F(DoorTest, StartUpLeavesAClearScreenTheStatusLineAndTheDoorDirectory) {
  struct Case {
    const char* label;
    bool ansi;
    std::int64_t answerAfterMs;
    std::string sent;
    std::int16_t ansiAfter;
    int bells;
    std::int64_t detectionMs;  // from the opening of the line to the return of start-up
    std::string stray = "";       // bytes the caller sends before any answer...
    std::int64_t strayAfterMs = -1;  // ...this long after the line opens
    bool keyWaiting = false;      // a local key typed before start-up
    std::size_t splitAt = 0;      // the answer's first bytes at answerAfterMs...
    std::int64_t restAfterMs = -1;  // ...and the rest this long after the line opens
  };
  const std::string ask = ESC + "[6n", region = ESC + "[1;24r" + ESC + "[?6h";
  const Case cases[] = {
      {"answers", true, 300, ask + region + ESC + "[0;40;37m" + ESC + "[2J" + ESC + "[H", 1, 0, 300},
      {"answers late in the second second", true, 1999, ask + region + ESC + "[0;40;37m" + ESC + "[2J" + ESC + "[H", 1, 0, 1999},
      {"answers in the third second", true, 2001, ask + "\x0c", 0, 1, 2001},
      {"never answers", true, -1, ask + "\x0c", 0, 1, 3000},
      {"answers but the drop file says no ANSI", false, 300, ask + region + "\x0c", 0, 0, 300},
      // A caller pressing Enter while connecting does not use up the attempts.
      {"a stray Enter, then an answer in the second second", true, 1500,
       ask + region + ESC + "[0;40;37m" + ESC + "[2J" + ESC + "[H", 1, 0, 1500, "\r", 100},
      {"stray bytes in each second and no answer", true, -1, ask + "\x0c", 0, 1, 3000, "\r\n", 100},
      // A key that waited on the local keyboard ends none of the pauses.
      {"a local key typed ahead, then an answer in the second second", true, 1500,
       ask + region + ESC + "[0;40;37m" + ESC + "[2J" + ESC + "[H", 1, 0, 1500, "", -1, true},
      // An answer in two reads is gathered to its final byte, up to the end of the third
      // second: none of it is left for the title's key.
      {"an answer split after its ESC, the rest just before the end", true, 300,
       ask + region + ESC + "[0;40;37m" + ESC + "[2J" + ESC + "[H", 1, 0, 2999, "", -1, false, 1, 2999},
      {"an answer split before its R, the rest in the second second", true, 300,
       ask + region + ESC + "[0;40;37m" + ESC + "[2J" + ESC + "[H", 1, 0, 1700, "", -1, false, 5, 1700},
      {"an answer begun that never ends", true, 300,
       ask + region + ESC + "[0;40;37m" + ESC + "[2J" + ESC + "[H", 1, 0, 3000, "", -1, false, 3, 99999},
      {"an answer begun in the third second, ended just before the end", true, 2500, ask + "\x0c", 0, 1, 2999,
       "", -1, false, 2, 2999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DoorDir d;
    d.layOut({.ansi = c.ansi});
    FakeClock& fc = clock;
    tavrin::Session s(fc, console);
    s.doorName = tavrin::fixedWidth("The Parwick Stone", 30);
    s.doorVersion = tavrin::fixedWidth(" v1.0", 10);
    RecordingLine who;
    std::int64_t openAt = -1;
    s.line.comm.setOpener([&](const tavrin::CommOpenRequest&, std::int16_t& irq) {
      openAt = fc.monotonicMillis();
      irq = tavrin::kFossilSignature;
      const std::string answer = "\x1b[1;1R";
      const std::size_t first = c.splitAt == 0 ? answer.size() : c.splitAt;
      if (c.answerAfterMs >= 0) fc.after(c.answerAfterMs, [&who, answer, first] { who.type(answer.substr(0, first)); });
      if (c.restAfterMs >= 0) fc.after(c.restAfterMs, [&who, answer, first] { who.type(answer.substr(first)); });
      if (c.strayAfterMs >= 0)
        for (std::int64_t at = c.strayAfterMs; at < 3000; at += 1000)
          fc.after(at, [&who, &c] { who.type(c.stray); });
      return std::make_unique<BorrowedLine>(who);
    });
    const int bellsBefore = console.bells;
    if (c.keyWaiting) console.press("x");
    tavrin::changeDirectory(d.host.string());
    tavrin::startUp(s, d.commandTail());

    EXPECT_EQ(who.sent, c.sent);
    EXPECT_EQ(s.ansiMode, c.ansiAfter);
    EXPECT_EQ(console.bells - bellsBefore, c.bells);
    EXPECT_EQ(fc.monotonicMillis() - openAt, c.detectionMs);
    if (c.restAfterMs < 3000) {
      EXPECT_FALSE(who.charWaiting()) << "a byte of the answer was left for a key";
    }
    // The window is rows 1 to 24, cleared, the cursor at its top left; the banner is gone.
    EXPECT_EQ(s.output.screen.windowTop, 1);
    EXPECT_EQ(s.output.screen.windowBottom, 24);
    EXPECT_EQ(s.output.screen.windowLeft, 1);
    EXPECT_EQ(s.output.screen.windowRight, 80);
    EXPECT_EQ(s.output.screen.cursorRow, 1);
    EXPECT_EQ(s.output.screen.cursorColumn, 1);
    for (int row = 1; row <= 24; ++row)
      EXPECT_EQ(tavrin::test::rowText(s.output.screen.image(), row), std::string(80, ' ')) << row;
    // The status line on row 25, white on green.
    std::string status = " Brannoc of Varn";
    status.resize(29, ' ');
    status += "The Parwick Stone  v1.0";
    status.resize(66, ' ');
    status += "TimeLeft: 30";
    status.resize(80, ' ');
    EXPECT_EQ(tavrin::test::rowText(s.output.screen.image(), 25), status);
    EXPECT_EQ(s.output.screen.image().at(25, 1).attr, 0x2F);
    EXPECT_EQ(s.output.screen.image().at(25, 80).attr, 0x2F);
    // The door's directory is current; the configuration file is still open as file 1.
    EXPECT_EQ(std::filesystem::current_path(), d.door);
    EXPECT_TRUE(s.files.isOpen(1));
    EXPECT_EQ(s.playerName, "Brannoc");
    EXPECT_EQ(s.playerPlainName, "Brannoc");
    EXPECT_EQ(s.currentForeground, 7);  // the terminal's grey: the castle takes cyan itself
    s.files.closeAll();
    tavrin::changeDirectory(startDir);
  }
}

TEST_F(DoorTest, LocalCallSendsNothingAndDrawsTheCastleLocally) {
  dir.layOut({.commPort = 0, .fossil = false});
  std::vector<tavrin::LineMode> modes;
  session.line.onLineModeKnown = [&modes](tavrin::LineMode m) { modes.push_back(m); };
  keys({" "});
  clock.after(6500, [this] {
    EXPECT_EQ(tavrin::test::rowText(session.output.screen.image(), 1).substr(0, 32), "  The Parwick Stone - The Castle");
    console.press("q");
  });
  clock.after(7500, [this] { console.press(" "); });
  run();
  EXPECT_FALSE(opened);
  EXPECT_EQ(modes, std::vector{tavrin::LineMode::Local});
  EXPECT_EQ(session.localMode, 1);
  EXPECT_EQ(session.ansiMode, 1);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
}

TEST_F(DoorTest, KissAppliesTheDrawnOutcomeAndRecordsTheVisit) {
  dir.layOut();
  session.uniform = [] { return parwick::drawFor("De"); };  // De + level x 10
  keys({" ", "k"});
  // The entry is in the visit file by the time the closing pause waits.
  std::string visitsAtThePause;
  clock.after(7000, [this, &visitsAtThePause] {
    visitsAtThePause = readBytes(dir.door / "parwick.dat");
    line->type(" ");
  });
  run();
  EXPECT_EQ(visitsAtThePause, "-1\r\n1\r\n");
  EXPECT_NE(sent().find(ansiLine(sgr(0) + ".") +
                        ansiLine("  " + sgr(2) + "You kiss the stone and wonder what will happen to you.")),
            std::string::npos);
  tavrin::PlayerRecord expected = dir.players[0];
  expected.statDe = static_cast<std::int16_t>(expected.statDe + 30);
  EXPECT_EQ(tavrin::test::readPlayer(dir.host / "PLAYER.DAT", 1), expected);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
  EXPECT_EQ(errorLog(), "");
}

class KissEntryFails : public DoorTest, public ::testing::WithParamInterface<const char*> {};

// The kiss's entry cannot be written (the visit file refuses the write after its look):
// the visit ends as a failed write does, logged, and gains nothing: the record and the
// fairy line stay as they were before the kiss, and the visit file holds no entry for it.
TEST_P(KissEntryFails, NothingIsGained) {
  dir.layOut();
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const std::string outcome = GetParam();
  session.uniform = [outcome] { return parwick::drawFor(outcome); };
  keys({" "});
  clock.after(6000, [this] {
    line->type("k");
    tavrin::injectFault(tavrin::FaultPoint::Write, 1, EACCES);  // the entry's write, after the look
  });
  run();
  tavrin::clearFaults();
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
  EXPECT_EQ(sent().find("You kiss the stone"), std::string::npos);
  EXPECT_EQ(tavrin::test::readPlayer(dir.host / "PLAYER.DAT", 1), dir.players[0]);
  EXPECT_EQ(errorLog().substr(std::min<std::size_t>(19, errorLog().size())), "Program error #70, Terminating...\r\n");
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), dropBefore);
}

INSTANTIATE_TEST_SUITE_P(DoorTest, KissEntryFails, ::testing::Values("De", "fairy"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A caller at the castle on two nodes kisses on the other first: this node's K finds the
// entry and turns the caller away, gaining nothing and adding no entry.
TEST_F(DoorTest, AKissTakenOnAnotherNodeMeanwhileTurnsTheCallerAway) {
  dir.layOut();
  session.uniform = [] { return parwick::drawFor("De"); };
  keys({" "});
  clock.after(6000, [this] {
    writeBytes(dir.door / "parwick.dat", "-1\r\n-1\r\n1\r\n");
    line->type("k");
  });
  clock.after(9000, [this] { line->type(" "); });
  run();
  EXPECT_NE(sent().find("You explore the forest, but are unable to find the meadow."), std::string::npos);
  EXPECT_EQ(sent().find("You kiss the stone"), std::string::npos);
  EXPECT_EQ(tavrin::test::readPlayer(dir.host / "PLAYER.DAT", 1), dir.players[0]);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n-1\r\n1\r\n");
  EXPECT_EQ(errorLog(), "");
}

TEST_F(DoorTest, CallerInTheVisitFileIsTurnedAwayAtTheForest) {
  dir.layOut({.playerIndex = 1, .name = "elsbeth"});
  writeBytes(dir.door / "PARWICK.DAT", "-1\r\n2\r\n-1\r\n");  // found ignoring case
  keys({" "});
  run();
  const std::string forest = ansiLine(sgr(0) + ".") +
                             ansiLine("  " + sgr(2) + "You explore the forest, but are unable to find the meadow.") +
                             ansiLine(sgr(0) + ".");
  EXPECT_NE(sent().find(ESC + "[2J" + ESC + "[H" + forest + ESC + "[1;37m<More>"), std::string::npos);
  EXPECT_EQ(sent().find("Castle"), std::string::npos);
  EXPECT_EQ(readBytes(dir.door / "PARWICK.DAT"), "-1\r\n2\r\n-1\r\n-1\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir.door / "parwick.dat"));
}

TEST_F(DoorTest, VisitEntryOutOfRangeIsAnOverflow) {
  dir.layOut();
  writeBytes(dir.door / "parwick.dat", "40000\r\n");
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  run();
  // The caller is told in green, right after start-up's clear screen, and sees nothing more
  // but the scroll region and origin mode given back.
  const std::string told = ESC + "[2J" + ESC + "[H" + sgr(2) + "Program ERROR, please notify the SysOp ...\r\n" +
                           ESC + "[r" + ESC + "[?6l";
  ASSERT_GE(sent().size(), told.size());
  EXPECT_EQ(sent().substr(sent().size() - told.size()), told);
  EXPECT_NE(errorLog().find("Program error #6, Terminating...\r\n"), std::string::npos);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), dropBefore);
}

TEST_F(DoorTest, BannerShowsOnTheLocalScreenOnlyForASecond) {
  dir.layOut();
  const std::int64_t start = clock.monotonicMillis();
  clock.at(start + 500, [this] {
    EXPECT_EQ(tavrin::test::rowText(session.output.screen.image(), 1).substr(0, 30), "  Tavrin door kit: The Parwick");
    EXPECT_FALSE(opened);
  });
  clock.at(start + 999, [this] { EXPECT_FALSE(opened); });
  keys({" ", "Q", " "});
  run();
  EXPECT_TRUE(opened);
  EXPECT_EQ(sent().find("Tavrin door kit"), std::string::npos);
}

TEST_F(DoorTest, BlankDoorNameEndsBeforeTheBanner) {
  dir.layOut();
  tavrin::changeDirectory(dir.host.string());
  session.doorName = std::string(30, ' ');
  session.doorVersion = " v1.0     ";
  EXPECT_THROW(tavrin::startUp(session, dir.commandTail()), tavrin::SessionEnd);
  EXPECT_NE(errorLog().find("DoorName or version not defined!!!, Terminating...\r\n"), std::string::npos);
  EXPECT_EQ(tavrin::test::rowText(session.output.screen.image(), 2).substr(0, 10), std::string(10, ' '));
}

TEST_F(DoorTest, DoorDirectoryThatCannotBeEnteredIsError76) {
  dir.layOut();
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  tavrin::injectFault(tavrin::FaultPoint::ChangeDirectory, 2, ENOTDIR);  // the first is the test's own
  run();
  tavrin::clearFaults();
  EXPECT_NE(readBytes(dir.host / "TAVRIN.ERR").find("Program error #76, Terminating...\r\n"), std::string::npos);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), dropBefore);
  EXPECT_FALSE(std::filesystem::exists(dir.door / "parwick.dat"));
}

}  // namespace
}  // namespace parwick
