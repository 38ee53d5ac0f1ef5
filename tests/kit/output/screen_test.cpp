/*
 * Tests the emulation behind the local screen: bytes go in, and the cells, cursor, attribute and
 * state of the sequence parser are compared. The first tests feed short texts with a known result.
 * The stream tests feed long or random bytes in different portions and ask for the same end state,
 * so no expected screen has to be written out. Bells and status replies leave through an events
 * object, which a recorder stands in for. Drawing depends on a window being set, which the
 * initialisation does.
 */
#include "kit/output/screen.h"
#include "kit/output/output_room.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

using test::rowText;

struct RecordingEvents : ScreenEvents {
  void beep() override { ++beeps; }
  void reportToCaller(std::string_view bytes) override { reports += bytes; }
  int beeps = 0;
  std::string reports;
};

struct Screen {
  // Sets the window of rows 1 to 24; without a window, feeding would draw nothing.
  Screen() { screen.initLocalScreen(); }
  // Returns the object itself so that feeds can be chained.
  Screen& feed(std::string_view bytes) {
    screen.localWrite(bytes);
    return *this;
  }
  const TextCell& cell(int row, int column) const { return screen.image().at(row, column); }
  std::pair<int, int> cursor() const { return {screen.cursorRow, screen.cursorColumn}; }

  // Declared before the screen, which is given its address, and so also destroyed after it.
  RecordingEvents events;
  LocalScreen screen{&events};
};

std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

TEST(LocalScreenInit, BlankGridGreyOnBlackWindowRowsOneTo24) {
  Screen s;
  for (const TextCell& c : s.screen.image().cells) EXPECT_EQ(c, (TextCell{' ', 7}));
  const LocalScreen& ls = s.screen;
  EXPECT_EQ(ls.localAttribute, 7);
  EXPECT_EQ(ls.ansiParseState, 0);
  EXPECT_EQ(ls.moveHardwareCursor, 0);
  EXPECT_EQ(ls.monoAdapter, 0);
  // Indexed by the colour digit of a sequence, giving the colour number in the attribute: 31 (red)
  // gives 4, 33 (yellow) gives 6, 34 (blue) gives 1.
  EXPECT_EQ(ls.colourMap, (std::array<std::int16_t, 9>{0, 4, 2, 6, 1, 5, 3, 7, 0}));
  EXPECT_EQ((std::array{ls.windowLeft, ls.windowTop, ls.windowRight, ls.windowBottom}),
            (std::array<std::int16_t, 4>{1, 1, 80, 24}));
  // 80 cells of two bytes each.
  EXPECT_EQ(ls.rowStride, 160);
  EXPECT_EQ(ls.pageStart, 0);
  EXPECT_EQ(s.cursor(), std::make_pair(1, 1));
  EXPECT_FALSE(ls.image().cursorVisible);
}

TEST(LocalScreenText, CharactersTakeTheAttributeAndTheCursorMoves) {
  Screen s;
  s.feed("Hi");
  EXPECT_EQ(s.cell(1, 1), (TextCell{'H', 7}));
  EXPECT_EQ(s.cell(1, 2), (TextCell{'i', 7}));
  EXPECT_EQ(s.cursor(), std::make_pair(1, 3));
  // Two cells drawn at two bytes each; the offset counts bytes from the page start, not columns.
  EXPECT_EQ(s.screen.cursorOffset, 4);
  EXPECT_EQ(s.screen.image().cursorColumn, 3);
}

TEST(LocalScreenText, EveryByteButTheControlsIsDrawn) {
  Screen s;
  std::string all;
  // Leaves out the seven controls that act: bell, backspace, tab, line feed, form feed, carriage
  // return and escape. Zero and the bytes from 128 up stay in and must be drawn.
  for (int b = 0; b < 256; ++b)
    if (b != 7 && b != 8 && b != 9 && b != 10 && b != 12 && b != 13 && b != 27)
      all += static_cast<char>(b);
  s.feed(all);  // 249 bytes: three full rows and 9 more
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(s.cell(static_cast<int>(i / 80) + 1, static_cast<int>(i % 80) + 1).ch,
              static_cast<std::uint8_t>(all[i]));
  EXPECT_EQ(s.cursor(), std::make_pair(4, 10));
}

TEST(LocalScreenText, EightyCharactersWrapAtOnce) {
  Screen s;
  s.feed(std::string(80, 'x'));
  EXPECT_EQ(s.cursor(), std::make_pair(2, 1));
  // The cursor already moved to row 2 with the 80th character, so this line end leaves row 2 empty
  // and Y lands on row 3.
  s.feed("\r\nY");
  EXPECT_EQ(rowText(s.screen.image(), 2), blanks(80));
  EXPECT_EQ(s.cell(3, 1).ch, 'Y');
}

TEST(LocalScreenText, WrapInTheLastRowScrolls) {
  Screen s;
  s.feed("top");
  s.feed("\x1b[24;1H");
  s.feed(std::string(80, 'z') + "n");
  EXPECT_EQ(rowText(s.screen.image(), 1), blanks(80));
  // The 80th z wraps at once, and the wrap scrolls: the z row moves up to 23 and "top" leaves the
  // window before n is drawn.
  EXPECT_EQ(rowText(s.screen.image(), 23), std::string(80, 'z'));
  EXPECT_EQ(rowText(s.screen.image(), 24), "n" + blanks(79));
  EXPECT_EQ(rowText(s.screen.image(), 25), blanks(80));
  EXPECT_EQ(s.cursor(), std::make_pair(24, 2));
}

TEST(LocalScreenControls, LineFeedAtTheBottomScrollsTheWindowOnly) {
  Screen s;
  s.screen.image().at(25, 1) = TextCell{'S', 0x70};  // the status line
  // Fills the rows with a to x. The last row gets no line end, so nothing has scrolled yet.
  for (int row = 1; row <= 24; ++row) {
    s.feed(std::string(1, static_cast<char>('a' + row - 1)));
    if (row < 24) s.feed("\r\n");
  }
  // Set directly, to show that the row a scroll brings in takes the current attribute and not that
  // of the rows around it.
  s.screen.localAttribute = 0x1F;
  s.feed("\r\n");
  EXPECT_EQ(s.cursor(), std::make_pair(24, 1));
  // One scroll: a is gone, b is on top, and x moved from row 24 to 23.
  EXPECT_EQ(s.cell(1, 1).ch, 'b');
  EXPECT_EQ(s.cell(23, 1).ch, 'x');
  EXPECT_EQ(s.cell(24, 1), (TextCell{' ', 0x1F}));
  EXPECT_EQ(s.cell(25, 1), (TextCell{'S', 0x70}));
  s.feed("\n");  // LF keeps the column
  EXPECT_EQ(s.cell(22, 1).ch, 'x');
}

TEST(LocalScreenControls, TabStopsEveryEighthColumn) {
  struct Case {
    // Stops are columns 8, 16 and so on up to 80. From a stop the tab goes to the next one (8 to
    // 16), and in column 80 it stays, with no wrap.
    int from, to;
  } cases[] = {{1, 8}, {7, 8}, {8, 16}, {15, 16}, {72, 80}, {79, 80}, {80, 80}};
  for (const auto& c : cases) {
    Screen s;
    s.feed("\x1b[1;" + std::to_string(c.from) + "H\t");
    EXPECT_EQ(s.cursor(), std::make_pair(1, c.to)) << "from " << c.from;
    EXPECT_EQ(rowText(s.screen.image(), 1), blanks(80));
  }
}

TEST(LocalScreenControls, BackspaceMovesLeftNeverErasesStopsAtTheWindowEdge) {
  Screen s;
  s.feed("ab\b");
  EXPECT_EQ(s.cursor(), std::make_pair(1, 2));
  // The cursor stands on the b, which is still there; the three further backspaces stop in column
  // 1.
  EXPECT_EQ(s.cell(1, 2).ch, 'b');
  s.feed("\b\b\b");
  EXPECT_EQ(s.cursor(), std::make_pair(1, 1));
}

TEST(LocalScreenControls, CarriageReturnBellAndFormFeed) {
  Screen s;
  s.feed("abc\r");
  EXPECT_EQ(s.cursor(), std::make_pair(1, 1));
  s.feed("\a");
  EXPECT_EQ(s.events.beeps, 1);
  EXPECT_EQ(s.cell(1, 1).ch, 'a');
  // The form feed also sets the attribute back to 7, unlike a clear by sequence, which blanks in
  // the current one.
  s.feed("\x1b[44m\x1b[5;5H\x0c");
  EXPECT_EQ(s.screen.localAttribute, 7);
  EXPECT_EQ(s.cell(1, 1), (TextCell{' ', 7}));
  EXPECT_EQ(s.cursor(), std::make_pair(1, 1));
}

TEST(LocalScreenControls, EscapeBeforeAnythingButBracketIsDropped) {
  Screen s;
  // The literal is split because A is a hex digit and would otherwise become part of the \x
  // escape.
  s.feed("\x1b" "A");
  EXPECT_EQ(s.cell(1, 1).ch, 'A');
  // The escape is dropped, but the carriage return after it still acts.
  s.feed("bc\x1b\r");
  EXPECT_EQ(s.cursor(), std::make_pair(1, 1));
  s.feed("\x1b\x1b[5;5H");  // a second ESC starts over
  EXPECT_EQ(s.cursor(), std::make_pair(5, 5));
}

TEST(LocalScreenAttributes, SgrSequences) {
  // Parameters apply from left to right, so the 0 in 44;1;0;32 wipes out what came before and
  // leaves 0x02. Swapping 0x1E exchanges foreground 6 and background 1 while the bright bit 0x08
  // stays in place: 0x69. A second swap brings 0x1E back. 2 and 38 change nothing.
  struct Case {
    const char* bytes;
    int attribute;
  } cases[] = {
      {"\x1b[1;33m", 0x0E},
      {"\x1b[1;33m\x1b[44m", 0x1E},
      {"\x1b[1;33m\x1b[44m\x1b[7m", 0x69},
      {"\x1b[1;33m\x1b[44m\x1b[7m\x1b[7m", 0x1E},
      {"\x1b[1;33m\x1b[m", 0x07},
      {"\x1b[1;33m\x1b[0m", 0x07},
      {"\x1b[1;33m\x1b[2m", 0x0E},
      {"\x1b[1;33m\x1b[38m", 0x0E},
      {"\x1b[5m", 0x87},
      {"\x1b[31;42m", 0x24},
      {"\x1b[1;5;37;40m", 0x8F},
      {"\x1b[44;1;0;32m", 0x02},
      {"\x1b[;;1m", 0x0F},
      {"\x1b[001m", 0x0F},
  };
  for (const auto& c : cases) {
    Screen s;
    s.feed(c.bytes).feed("X");
    EXPECT_EQ(s.screen.localAttribute, c.attribute) << testing::PrintToString(c.bytes);
    EXPECT_EQ(s.cell(1, 1), (TextCell{'X', static_cast<std::uint8_t>(c.attribute)}))
        << testing::PrintToString(c.bytes);
  }
}

TEST(LocalScreenAttributes, MonochromeAdapterKeepsColoursButNotBrightBlinkOrSwap) {
  Screen s;
  s.screen.monoAdapter = 1;
  s.feed("\x1b[1;33;44m");
  // Colours 33 and 44 are passed over, and bright (0x08) is added to the grey 7.
  EXPECT_EQ(s.screen.localAttribute, 0x0F);
  s.feed("\x1b[5;7m");
  // Blink makes 0x8F; the swap then exchanges foreground 7 and background 0, with the blink and
  // bright bits kept: 0xF8.
  EXPECT_EQ(s.screen.localAttribute, 0xF8);
}

TEST(LocalScreenCursor, MovesCountFromTheWindowAndStayInside) {
  // Targets outside are pulled to the nearest edge, as 30;90 to 24;80. A count that is missing or
  // 0 moves by one. An empty first parameter holds no place: ;5H goes to row 5, column 1. With
  // twelve parameters the first two still decide.
  struct Case {
    const char* bytes;
    int row, column;
  } cases[] = {
      {"\x1b[10;5H", 10, 5},
      {"\x1b[30;90H", 24, 80},
      {"\x1b[10;5H\x1b[H", 1, 1},
      {"\x1b[10;5H\x1b[0;0H", 1, 1},
      {"\x1b[;5H", 5, 1},
      {"\x1b[7f", 7, 1},
      {"\x1b[10;10H\x1b[3A", 7, 10},
      {"\x1b[10;10H\x1b[A", 9, 10},
      {"\x1b[10;10H\x1b[50A", 1, 10},
      {"\x1b[10;10H\x1b[4B", 14, 10},
      {"\x1b[10;10H\x1b[99B", 24, 10},
      {"\x1b[10;10H\x1b[5C", 10, 15},
      {"\x1b[10;10H\x1b[199C", 10, 80},
      {"\x1b[10;10H\x1b[0D", 10, 9},
      {"\x1b[10;10H\x1b[20D", 10, 1},
      {"\x1b[5;6H\x1b[s\x1b[20;20Hab\x1b[u", 5, 6},
      {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12H", 1, 2},
  };
  for (const auto& c : cases) {
    Screen s;
    s.feed(c.bytes);
    EXPECT_EQ(s.cursor(), std::make_pair(c.row, c.column)) << testing::PrintToString(c.bytes);
    // Each sequence must have been finished, or the next text would be taken for a part of it.
    EXPECT_EQ(s.screen.ansiParseState, 0);
  }
}

TEST(LocalScreenCursor, UpdateCursorComputesTheOffsetAndShowsOrHides) {
  Screen s;
  s.feed("\x1b[3;7H");
  // Rows and columns count from 1 but the offset from 0: two full rows of 160 bytes and six cells
  // of two bytes, 332 in all.
  EXPECT_EQ(s.screen.cursorOffset, 2 * 160 + 2 * 6);
  EXPECT_FALSE(s.screen.image().cursorVisible);
  // Setting the field is not enough here; the cursor shows after the update call that follows.
  s.screen.moveHardwareCursor = 1;
  s.screen.localUpdateCursor();
  EXPECT_TRUE(s.screen.image().cursorVisible);
  EXPECT_EQ(s.screen.image().cursorRow, 3);
  EXPECT_EQ(s.screen.image().cursorColumn, 7);
}

TEST(LocalScreenSequences, LongParameterEndsTheSequenceAndIsDrawn) {
  Screen s;
  // Once the value has reached 199 a further digit is no longer taken: the second 9 ends the
  // sequence and is drawn. 199 itself is a usable value, as the 199C move above shows.
  s.feed("\x1b[1999");
  EXPECT_EQ(s.screen.ansiParseState, 0);
  EXPECT_EQ(s.cell(1, 1).ch, '9');
  EXPECT_EQ(s.cursor(), std::make_pair(1, 2));
  Screen t;
  t.feed("\x1b[198" "9C");  // 198 is still below the limit: 1989 columns right
  EXPECT_EQ(t.cursor(), std::make_pair(1, 80));
  EXPECT_EQ(rowText(t.screen.image(), 1), blanks(80));
}

TEST(LocalScreenSequences, ModeSetSwallowedOtherFinalBytesDrawn) {
  Screen s;
  s.feed("\x1b[?7h");
  EXPECT_EQ(rowText(s.screen.image(), 1), blanks(80));
  EXPECT_EQ(s.cursor(), std::make_pair(1, 1));
  // Unlike h, the final l is not swallowed: the sequence ends and the letter is drawn.
  s.feed("\x1b[?7l");
  EXPECT_EQ(rowText(s.screen.image(), 1), "l" + blanks(79));
  s.feed("\x1b[5\r");  // a control ends the sequence and acts
  EXPECT_EQ(s.cursor(), std::make_pair(1, 1));
}

TEST(LocalScreenSequences, ClearWindowWhateverTheParameter) {
  // Clearing the whole window for each of the three also homes the cursor and fills with the
  // current attribute, here 0x17, blue behind grey.
  for (const char* clear : {"\x1b[2J", "\x1b[J", "\x1b[1J"}) {
    Screen s;
    s.screen.image().at(25, 1).ch = 'S';
    s.feed("abc\x1b[10;10Hdef\x1b[44m").feed(clear);
    for (int row = 1; row <= 24; ++row)
      for (int column = 1; column <= 80; ++column)
        ASSERT_EQ(s.cell(row, column), (TextCell{' ', 0x17})) << row << "," << column;
    EXPECT_EQ(s.cell(25, 1).ch, 'S');
    EXPECT_EQ(s.cursor(), std::make_pair(1, 1));
  }
}

TEST(LocalScreenSequences, EraseToEndOfLineKeepsTheCursor) {
  Screen s;
  // The parameter 1 makes no difference: the erase runs from the cursor cell, included, to the end
  // of the row. Column 4 keeps its x and its attribute, and columns 5 to 80 become blanks on red
  // (0x47).
  s.feed(std::string(79, 'x') + "\x1b[1;5H\x1b[41m\x1b[1K");
  EXPECT_EQ(rowText(s.screen.image(), 1), "xxxx" + blanks(76));
  EXPECT_EQ(s.cell(1, 4).attr, 7);
  EXPECT_EQ(s.cell(1, 5).attr, 0x47);
  EXPECT_EQ(s.cell(1, 80).attr, 0x47);
  EXPECT_EQ(s.cursor(), std::make_pair(1, 5));
}

TEST(LocalScreenSequences, StatusRequestIsAnsweredToTheCallerOnly) {
  // A whole session is used here because the reply must travel from its screen to the attached
  // line.
  test::TestSession t;
  test::RecordingLine& line = t.attachLine();
  LocalScreen& screen = t.session.output.screen;
  screen.localWrite("\x1b[5;12H\x1b[6n");
  // Row and column are written with at least two digits, and the request works the same with no
  // parameter.
  EXPECT_EQ(line.sent, "\x1b[05;12R");
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(rowText(screen.image(), row), blanks(80));
  screen.localWrite("\x1b[20;3H\x1b[n");
  EXPECT_EQ(line.sent, "\x1b[05;12R\x1b[20;03R");
}

TEST(LocalScreenWindow, RejectedWindowsLeaveThePreviousOne) {
  // Too far right, too far down, left past right, top past bottom, then zero and negative edges.
  struct Case {
    std::int16_t left, top, right, bottom;
  } rejected[] = {
      {1, 1, 81, 24}, {1, 1, 80, 26}, {5, 1, 4, 24}, {1, 9, 80, 8}, {0, 1, 80, 24}, {1, 0, 80, 24},
      {-2, 1, 80, 24},
  };
  for (const auto& c : rejected) {
    Screen s;
    // Sets a window other than the default, so that keeping the previous one can be told apart
    // from falling back to the start window.
    s.screen.localSetWindow(-1, 10, 5, 80, 20);
    // Counted from the window, so it moves to row 7, column 12; the homing that is checked below
    // is then a real move.
    s.feed("\x1b[3;3H");
    s.screen.localSetWindow(-1, c.left, c.top, c.right, c.bottom);
    EXPECT_EQ((std::array{s.screen.windowLeft, s.screen.windowTop, s.screen.windowRight,
                          s.screen.windowBottom}),
              (std::array<std::int16_t, 4>{10, 5, 80, 20}))
        << c.left << " " << c.top << " " << c.right << " " << c.bottom;
    EXPECT_EQ(s.cursor(), std::make_pair(5, 10));  // homed all the same
  }
}

TEST(LocalScreenWindow, AcceptedWindowsPagesAndTheWholeScreen) {
  Screen s;
  s.screen.localSetWindow(1, 10, 5, 40, 20);
  EXPECT_EQ(s.screen.pageStart, 4000);
  EXPECT_EQ(s.screen.rowStride, 80);
  EXPECT_EQ(s.cursor(), std::make_pair(5, 10));
  // The saved position is homed along with the cursor, so it does not point outside the new
  // window.
  EXPECT_EQ((std::pair{s.screen.savedRow, s.screen.savedColumn}), (std::pair<std::int16_t, std::int16_t>{5, 10}));
  // A left edge of -1 asks for the whole screen, row 25 included; the other three edges are then
  // not used.
  s.screen.localSetWindow(-1, -1, 0, 0, 0);
  EXPECT_EQ(s.screen.pageStart, 0);
  EXPECT_EQ((std::array{s.screen.windowLeft, s.screen.windowTop, s.screen.windowRight,
                        s.screen.windowBottom}),
            (std::array<std::int16_t, 4>{1, 1, 80, 25}));
  // Row 30 is pulled back to 25, the last row of this window, so the line feed scrolls and the
  // cursor stays.
  s.feed("\x1b[30;1H\n");  // LF on row 25 now scrolls the whole screen
  EXPECT_EQ(s.cursor(), std::make_pair(25, 1));
}

TEST(LocalScreenWindow, InnerWindowDrawsWrapsAndScrollsInsideItself) {
  Screen s;
  for (int row = 1; row <= 25; ++row) s.screen.image().at(row, 1) = TextCell{'#', 7};
  // Five columns (2 to 6) and two rows (3 and 4), so the f of the eight letters already wraps.
  s.screen.localSetWindow(-1, 2, 3, 6, 4);
  s.feed("\x1b[1;1Habcdefgh");
  EXPECT_EQ(rowText(s.screen.image(), 3).substr(0, 7), "#abcde ");
  EXPECT_EQ(rowText(s.screen.image(), 4).substr(0, 7), "#fgh   ");
  // The line feed in row 4 scrolls fgh up to row 3, ij goes below it, and k overwrites the j,
  // since 2;2 counts from the window.
  s.feed("\r\nij\x1b[2;2Hk");
  EXPECT_EQ(rowText(s.screen.image(), 3).substr(0, 7), "#fgh   ");
  EXPECT_EQ(rowText(s.screen.image(), 4).substr(0, 7), "#ik    ");
  // The marks left of the window show that scrolling moved just the window's own columns.
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(s.cell(row, 1).ch, '#');
  EXPECT_EQ(rowText(s.screen.image(), 5), "#" + blanks(79));
}

TEST(LocalScreenWindow, WithoutAnyWindowNothingIsDrawn) {
  RecordingEvents events;
  // Built without initLocalScreen, and the window asked for next is too large to be accepted, so
  // there is none. Text, clears, scrolls and the status request must then all do nothing.
  LocalScreen screen(&events);
  screen.localSetWindow(-1, 0, 0, 90, 30);
  screen.localWrite("abc\x1b[6n\r\n\x1b[2J\x1b[K\x0c\x1b[5;5Hx");
  screen.localScrollUp();
  screen.localClearWindow();
  for (const TextCell& c : screen.image().cells) EXPECT_EQ(c, TextCell{});
  EXPECT_TRUE(events.reports.empty());
}

TEST(LocalScreenWindow, CursorSetOutsideTheWindowIsBroughtBackBeforeDrawing) {
  Screen s;
  // The position fields can be set directly to values outside the window; the next feed pulls them
  // to the nearest edge, here row 24 and column 1.
  s.screen.cursorRow = 40;
  s.screen.cursorColumn = -3;
  s.feed("x");
  EXPECT_EQ(s.cell(24, 1).ch, 'x');
  EXPECT_EQ(s.cursor(), std::make_pair(24, 2));
  s.screen.cursorRow = 0;
  s.screen.cursorColumn = 200;
  // Column 200 is brought back to 80 before the move is counted, so two to the left is 78.
  s.feed("\x1b[2Dy");
  EXPECT_EQ(s.cell(1, 78).ch, 'y');
}

// What a test compares after feeding a stream.
struct Snapshot {
  ScreenImage image;
  std::array<std::int16_t, 8> state;
  std::string reports;
  int beeps;
  // The cursor's visibility and the parameter list are left out; the split test compares the
  // parameters separately.
  bool operator==(const Snapshot& o) const {
    return image.cells == o.image.cells && image.cursorRow == o.image.cursorRow &&
           image.cursorColumn == o.image.cursorColumn && state == o.state &&
           reports == o.reports && beeps == o.beeps;
  }
};

// Copies the image, so feeding the screen further does not change a snapshot already taken. Parser
// and saved position are included because two screens can look alike and still react differently
// to the next byte.
Snapshot snapshot(const Screen& s) {
  const LocalScreen& l = s.screen;
  return {l.image(),
          {l.cursorRow, l.cursorColumn, l.localAttribute, l.ansiParseState, l.csiValue, l.csiCount,
           l.savedRow, l.savedColumn},
          s.events.reports,
          s.events.beeps};
}

// A failed ASSERT leaves this helper, not the test that called it. The position in the image must
// also agree with the fields it is copied from.
void expectCursorInWindow(const LocalScreen& l) {
  ASSERT_GE(l.cursorRow, l.windowTop);
  ASSERT_LE(l.cursorRow, l.windowBottom);
  ASSERT_GE(l.cursorColumn, l.windowLeft);
  ASSERT_LE(l.cursorColumn, l.windowRight);
  ASSERT_EQ(l.image().cursorRow, l.cursorRow);
  ASSERT_EQ(l.image().cursorColumn, l.cursorColumn);
}

// Bytes weighted towards what the emulation acts on.
std::string randomStream(std::mt19937& rng, std::size_t length) {
  static const std::string pieces[] = {"\x1b", "[", ";", "?", "0", "1", "9", "5", "3", "7",
                                       "H",    "f", "A", "B", "C", "D", "s", "u", "J", "K",
                                       "m",    "n", "h", "l", "\r", "\n", "\t", "\b", "\x0c",
                                       "\a",   "x", "\xdb", "\x00", "\xff", "199", "\x1b["};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  // Whole pieces are added until the length is reached, so the result can run up to two bytes over
  // it.
  std::string out;
  while (out.size() < length) out += pieces[pick(rng)];
  return out;
}

// In turn: wrapping and tabs, colours, cursor moves with save, restore and status request, and
// sequences that break off or are swallowed.
const std::string kSamples[] = {
    std::string(200, 'a') + "\r\n" + std::string(79, 'b') + "\t\tc",
    "\x1b[1;33mYellow\x1b[44m on blue\x1b[7m swapped\x1b[0m\r\n\xdb\xdb\xb0\xb1\xb2",
    "\x1b[10;5Hx\x1b[3Ay\x1b[2Bz\x1b[4C!\x1b[9D?\x1b[s\x1b[H\x1b[u*\x1b[K\x1b[6n",
    "\x1b[1999\x1b[?7h\x1b[?7l\x1b" "A\x1b\x1b[;5H\x0c\x1b[2J" + std::string(30, '\n'),
};

TEST(LocalScreenStreams, WholeAndByteByByteGiveTheSameScreen) {
  // A fixed seed gives the same streams on each run, so a failure can be repeated.
  std::mt19937 rng(20261222);
  std::vector<std::string> streams(std::begin(kSamples), std::end(kSamples));
  for (int i = 0; i < 200; ++i) streams.push_back(randomStream(rng, 400));
  for (const std::string& stream : streams) {
    Screen whole, bytewise, chunked;
    whole.feed(stream);
    for (char c : stream) bytewise.screen.localPutChar(static_cast<std::uint8_t>(c));
    // Portions of seven bytes cut through sequences at shifting places, so the parser must carry
    // its state from one call to the next.
    for (std::size_t at = 0; at < stream.size(); at += 7) chunked.feed(stream.substr(at, 7));
    ASSERT_TRUE(snapshot(whole) == snapshot(bytewise)) << testing::PrintToString(stream);
    ASSERT_TRUE(snapshot(whole) == snapshot(chunked)) << testing::PrintToString(stream);
  }
}

// Long texts take the path that reads whole tokens without looking for the end; every
// split point puts a sequence, a run or a control across two texts.
TEST(LocalScreenStreams, LongStreamsSplitAnywhereGiveTheSameScreen) {
  std::mt19937 rng(99);
  for (int run = 0; run < 12; ++run) {
    // "x" ends whatever sequence the random part left open.
    const std::string stream = randomStream(rng, 300) + "x" + kSamples[run % std::size(kSamples)] +
                               "x" + randomStream(rng, 300) + "x" + std::string(90, '\xdb') +
                               "\x1b[0;5;1;45;36m" + std::string(200, '*');
    // Applied to both screens alike. Runs 0, 3, 6 and 9 use the monochrome adapter, runs 1, 5 and
    // 9 an inner window, so run 9 has both.
    const auto setUp = [&](Screen& s) {
      s.screen.monoAdapter = run % 3 == 0;
      if (run % 4 == 1) s.screen.localSetWindow(-1, 3, 2, 80, 20);
    };
    Screen bytewise;
    setUp(bytewise);
    for (char c : stream) bytewise.screen.localPutChar(static_cast<std::uint8_t>(c));
    // Both ends are included, so the first and last rounds also feed an empty text.
    for (std::size_t at = 0; at <= stream.size(); ++at) {
      Screen split;
      setUp(split);
      split.feed(stream.substr(0, at));
      split.feed(stream.substr(at));
      ASSERT_TRUE(snapshot(split) == snapshot(bytewise)) << "run " << run << " split at " << at;
      ASSERT_EQ(split.screen.csiParams, bytewise.screen.csiParams) << "run " << run << " split at " << at;
    }
  }
}

// Text that scrolls the window many times over, with moves back into rows that scrolled,
// erases, and events (a bell, a status request, a form feed) between the lines; whole rows
// and an inner window alike.
TEST(LocalScreenStreams, TextScrollingManyTimesGivesTheSameScreenWholeOrByteByByte) {
  std::string lines;
  for (int i = 0; i < 60; ++i) {
    lines += "\x1b[" + std::to_string(31 + i % 7) + "mline " + std::to_string(i) + std::string(i % 90, '=');
    // Goes back three rows, overwrites one character and returns, so a row that has already moved
    // by scrolling must be found at its new place.
    if (i % 5 == 0) lines += "\x1b[3A\x1b[2C#\x1b[3B";
    if (i % 7 == 0) lines += "\x1b[K";
    if (i % 11 == 0) lines += "\a";
    if (i % 13 == 0) lines += "\x1b[6n";
    if (i % 29 == 0) lines += "\x0c";
    // Every third line ends in a bare line feed, so the next one starts in the column where this
    // one stopped and may wrap.
    lines += i % 3 ? "\r\n" : "\n";
  }
  // 3000 characters fill more than 37 rows of 80, so the window scrolls by wrapping alone, without
  // a line feed.
  const std::string streams[] = {lines, std::string(3000, 'w') + lines + std::string(2000, 'e'),
                                 lines + "\x1b[1;1H" + lines};
  for (const std::string& stream : streams) {
    for (const bool inner : {false, true}) {
      const auto setUp = [&](Screen& s) {
        if (inner) s.screen.localSetWindow(-1, 5, 3, 70, 20);
      };
      Screen whole, bytewise, chunked;
      for (Screen* s : {&whole, &bytewise, &chunked}) setUp(*s);
      whole.feed(stream);
      for (char c : stream) bytewise.screen.localPutChar(static_cast<std::uint8_t>(c));
      for (std::size_t at = 0; at < stream.size(); at += 500) chunked.feed(stream.substr(at, 500));
      ASSERT_TRUE(snapshot(whole) == snapshot(bytewise)) << (inner ? "inner window" : "whole rows");
      ASSERT_TRUE(snapshot(whole) == snapshot(chunked)) << (inner ? "inner window" : "whole rows");
    }
  }
}

TEST(LocalScreenStreams, RandomStreamsKeepTheCursorInsideTheWindow) {
  std::mt19937 rng(7);
  // The range reaches past the screen on both sides, so some windows are refused and the previous
  // one stays. The remainder by 30 keeps the sign, so negative edges occur too.
  std::uniform_int_distribution<int> coin(0, 9), any(-5, 90);
  for (int run = 0; run < 100; ++run) {
    Screen s;
    for (int step = 0; step < 20; ++step) {
      if (coin(rng) == 0) {
        s.screen.localSetWindow(-1, static_cast<std::int16_t>(any(rng) % 30),
                                static_cast<std::int16_t>(any(rng) % 30),
                                static_cast<std::int16_t>(any(rng)),
                                static_cast<std::int16_t>(any(rng) % 30));
      }
      if (coin(rng) == 0) {  // a direct setter, as gotoXY is
        s.screen.cursorRow = static_cast<std::int16_t>(any(rng));
        s.screen.cursorColumn = static_cast<std::int16_t>(any(rng));
      }
      // Must come before the check: a position set directly may lie outside the window until the
      // next bytes are handled.
      s.feed(randomStream(rng, 60));
      expectCursorInWindow(s.screen);
      ASSERT_GE(s.screen.csiCount, 0);
      // Streams may hold more parameters than this; the count must stop at 10 however many arrive.
      ASSERT_LE(s.screen.csiCount, 10);
    }
  }
}

}  // namespace
}  // namespace tavrin
