/*
 * Draws the status line into row 25 of a test session's local screen and compares text, attributes
 * and cursor with what is expected. The fixture fills the image with dots, puts the emulation's
 * cursor at row 7, column 12 and keeps a copy, so a draw that strays into rows 1 to 24 or loses
 * the cursor shows up. debugMode picks the layout: name, door and minutes left, or the player's
 * figures. Both layouts skip the draw when nothing they show has changed, so a test must change a
 * value before it draws again.
 */
#include <gtest/gtest.h>

#include "kit/input/timelimits.h"
#include "kit/output/output_room.h"
#include "kit/input/time_room.h"
#include "tavrin/text.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

using test::rowText;

struct StatusLineTest : ::testing::Test {
  StatusLineTest() {
    s.doorName = fixedWidth("The Parwick Stone", 30);
    s.doorVersion = fixedWidth(" v1.0", 10);
    s.statusLineName = fixedWidth("Bob the Brave", 50);
    // Something on every row, so stray writes show.
    for (auto& cell : s.output.screen.image().cells) cell = TextCell{'.', 0x07};
    s.output.screen.cursorRow = 7;
    s.output.screen.cursorColumn = 12;
    before = s.output.screen.image();
  }
  void expectOnlyRow25Changed() {
    for (int row = 1; row <= 24; ++row)
      EXPECT_EQ(rowText(s.output.screen.image(), row), rowText(before, row)) << row;
    for (int c = 1; c <= 80; ++c) {
      EXPECT_EQ(s.output.screen.image().at(25, c).attr, 0x2F) << c;
      for (int row = 1; row <= 24; ++row)
        ASSERT_EQ(s.output.screen.image().at(row, c).attr, 0x07);
    }
    EXPECT_EQ(s.output.screen.cursorRow, 7);
    EXPECT_EQ(s.output.screen.cursorColumn, 12);
  }

  test::TestSession ts;
  // Refers into ts, so ts must stay declared above it: members are built in the order of
  // declaration.
  Session& s = ts.session;
  ScreenImage before;
};

TEST_F(StatusLineTest, NormalLayoutShowsNameDoorAndTimeLeft) {
  const std::int16_t colour = s.output.screen.localAttribute;
  s.timeLeft = 25;
  drawStatusLine(s);
  std::string expected = " Bob the Brave";
  expected.resize(29, ' ');
  // The name's padding to 30 is dropped. One of the two blanks before v1.0 is the version's own
  // leading blank.
  expected += "The Parwick Stone  v1.0";  // columns 30 to 52
  expected.resize(66, ' ');
  expected += "TimeLeft: 25";
  expected.resize(80, ' ');
  EXPECT_EQ(rowText(s.output.screen.image(), 25), expected);
  expectOnlyRow25Changed();
  EXPECT_EQ(s.output.screen.localAttribute, colour);
  EXPECT_EQ(s.time.statusTimeLeft, 25);

  // The sign takes the column that is blank before a positive number, so the digits do not move.
  s.timeLeft = -2;
  drawStatusLine(s);
  EXPECT_EQ(rowText(s.output.screen.image(), 25).substr(66, 12), "TimeLeft:-2 ");
}

TEST_F(StatusLineTest, NormalLayoutIsDrawnOnlyOnAChange) {
  s.timeLeft = 25;
  drawStatusLine(s);
  // A mark put straight into the image, where the layout has a blank: it survives only if the next
  // call draws nothing.
  s.output.screen.image().at(25, 1).ch = 'X';
  drawStatusLine(s);
  EXPECT_EQ(s.output.screen.image().at(25, 1).ch, 'X');
  s.timeLeft = 24;
  drawStatusLine(s);
  EXPECT_EQ(s.output.screen.image().at(25, 1).ch, ' ');
}

TEST_F(StatusLineTest, DebugLayoutMatchesTheExampleByteForByte) {
  s.debugMode = 1;
  s.timeLeft = 40;
  PlayerRecord& r = s.record;
  r.statHp = 25, r.statMh = 30, r.statXp = 950, r.statGo = 500, r.statSt = 10, r.statDe = 5,
  r.statCh = 3, r.statGe = 0, r.statHs = 1;
  drawStatusLine(s);
  const std::string line =
      "Hp25    Mh30    Xp950      Go500      St10    De5     Ch3     Ge0     HsT  ";
  ASSERT_EQ(line.size(), 75u);
  EXPECT_EQ(s.time.statusText, line);
  EXPECT_EQ(rowText(s.output.screen.image(), 25), line + "     ");
  expectOnlyRow25Changed();

  s.output.screen.image().at(25, 1).ch = 'X';
  drawStatusLine(s);  // same text: not drawn
  EXPECT_EQ(s.output.screen.image().at(25, 1).ch, 'X');

  // The sign widens the Hp field from 8 characters to 9. With 8 for Mh, Xp then starts at offset
  // 17, which the checks below count on.
  r.statHp = -25, r.statXp = 123456789, r.statHs = 2;
  drawStatusLine(s);
  EXPECT_EQ(s.time.statusText.substr(0, 10), "Hp-25    M");  // one character more
  EXPECT_EQ(s.time.statusText.substr(17, 12), "Xp123456789G");  // nine digits fit
  EXPECT_EQ(s.time.statusText.substr(s.time.statusText.size() - 4), "Hs  ");  // nothing for 2
}

TEST_F(StatusLineTest, ValuesThatDoNotFitStayInsideRow25) {
  s.debugMode = 1;
  s.record.statXp = -2147483647 - 1;
  s.record.statGo = 2147483647;
  s.record.statHp = -32768;
  s.record.statHs = 99;
  drawStatusLine(s);
  expectOnlyRow25Changed();

  s.debugMode = 0;
  s.statusLineName = std::string(50, 'N');
  s.doorName = std::string(30, 'D');
  s.doorVersion = std::string(10, 'V');
  // TimeLeft: starts at column 67, which leaves 14 columns. The label takes 9, so only -3276 fits
  // and the last digit is cut off instead of running past column 80.
  s.timeLeft = -32768;
  drawStatusLine(s);
  expectOnlyRow25Changed();
  EXPECT_EQ(rowText(s.output.screen.image(), 25).substr(66), "TimeLeft:-3276");
}

TEST_F(StatusLineTest, CursorIsHiddenWhileDrawingAndPutBackAtTheEmulationsCursor) {
  s.output.screen.moveHardwareCursor = 1;
  s.output.screen.image().cursorRow = 25;
  s.timeLeft = 9;
  drawStatusLine(s);
  EXPECT_EQ(s.time.cursorParked, 0);
  EXPECT_TRUE(s.output.screen.image().cursorVisible);
  EXPECT_EQ(s.output.screen.image().cursorRow, 7);
  EXPECT_EQ(s.output.screen.image().cursorColumn, 12);

  s.output.screen.moveHardwareCursor = 0;
  s.output.screen.image().cursorVisible = false;
  // A new value, or the draw would be skipped and the check on the hidden cursor would prove
  // nothing.
  s.timeLeft = 8;
  drawStatusLine(s);
  EXPECT_FALSE(s.output.screen.image().cursorVisible);
}

}  // namespace
}  // namespace tavrin
