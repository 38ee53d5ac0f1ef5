/*
 * Checks that text, colour changes and screen clears reach two places: the session's local screen
 * and the bytes sent to the caller. Most tests build a session with a recording line, call an
 * output function, then compare bytes, screen cells and the session's colour variables. Colour
 * carries over from call to call, so the table tests build a new session for each row. One test
 * uses a line that looks at the screen during a send, and the last runs with no line at all.
 */
#include "tavrin/output.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

using test::rowText;

// A line that notes, at each send, what the local screen showed on row 1 and where its
// cursor was: the proof of which side was written first.
class SnoopLine final : public Line {
 public:
  // Keeps a reference, not a copy, so that each send sees the screen as it is at that moment; the
  // screen must outlive the sends.
  explicit SnoopLine(const LocalScreen& screen) : screen_(screen) {}
  struct Send {
    std::string bytes, localRow1;
    int cursorRow, cursorColumn;
  };
  bool charWaiting() override { return false; }
  std::uint8_t readChar() override { return 0; }
  void send(std::string_view bytes) override {
    sends.push_back({std::string(bytes), rowText(screen_.image(), 1), screen_.image().cursorRow,
                     screen_.image().cursorColumn});
  }
  bool carrierLost() const override { return false; }
  void setDtr(bool) override {}
  void close() override {}
  int waitFd() const override { return -1; }

  std::vector<Send> sends;

 private:
  const LocalScreen& screen_;
};

struct Output : test::TestSession {
  explicit Output(std::int16_t ansi = 1) {
    session.ansiMode = ansi;
    // The sum of the three colour values is therefore 3 at the start, which the colour cases below
    // count on.
    session.currentForeground = 3;  // cyan, the colour the game's texts fall back to
    attachLine();
  }
  std::string sent() const { return line->sent; }
  std::string row(int r) const { return rowText(session.output.screen.image(), r).substr(0, 20); }
};

// Brings the text to the 20 columns that row() returns, so the two can be compared whole.
std::string padded(std::string text) {
  text.resize(20, ' ');
  return text;
}

TEST(PrintText, LineEnds) {
  // The line end is completed, not doubled: after \r only \n is added, after \n only \r, after
  // \r\n nothing. An empty text with a line end goes out as one space. A lone \b becomes "\b \b"
  // and takes no line end even when asked, but two of them are plain text.
  struct Case {
    std::string text;
    bool newline;
    std::string sent;
  } cases[] = {
      {"x", true, "x\r\n"},          {"x", false, "x"},
      {"", true, " \r\n"},           {"", false, ""},
      {"abc\r", true, "abc\r\n"},    {"abc\n", true, "abc\n\r"},
      {"abc\r\n", true, "abc\r\n"},  {"\b", true, "\b \b"},
      {"\b", false, "\b \b"},        {"\b\b", true, "\b\b\r\n"},
      {"\n\r", true, "\n\r\n"},
  };
  for (const auto& c : cases) {
    Output o;
    printText(o.session, 0, 0, 0, c.text, c.newline);
    EXPECT_EQ(o.sent(), c.sent) << testing::PrintToString(c.text) << " " << c.newline;
  }
}

TEST(PrintText, EmptyTextWithoutLineEndSendsNothingAtAll) {
  Output o;
  printText(o.session, 2, 0, 0, "", false);
  EXPECT_EQ(o.sent(), "\x1b[0;32m");  // the colour still changes
  // Now the colour is left alone too (0, 0, 0), so the number of sends must stay as it is.
  const int sends = o.line->sends;
  printText(o.session, 0, 0, 0, "", false);
  EXPECT_EQ(o.line->sends, sends);
}

TEST(PrintText, ColourIsChangedOnlyWhenItsSumDiffers) {
  // With 3 + 0 + 0 = 3 current, (2, 1, 0) also adds up to 3 and sends no sequence, while (2, 0, 0)
  // adds up to 2 and does. All zeros stand for no change, not for black.
  struct Case {
    std::int16_t foreground, background, blink;
    std::string sent;
  } cases[] = {
      {0, 0, 0, "x\r\n"},            // keep the current colour
      {2, 1, 0, "x\r\n"},            // same sum as (3, 0, 0)
      {3, 0, 0, "x\r\n"},
      {2, 0, 0, "\x1b[0;32mx\r\n"},
      {15, 0, 0, "\x1b[1;37mx\r\n"},
  };
  for (const auto& c : cases) {
    Output o;
    printText(o.session, c.foreground, c.background, c.blink, "x", true);
    EXPECT_EQ(o.sent(), c.sent) << c.foreground << "," << c.background << "," << c.blink;
  }
  Output o;
  printText(o.session, 2, 0, 0, "x", true);
  EXPECT_EQ((std::array{o.session.currentForeground, o.session.currentBackground,
                        o.session.currentBlink}),
            (std::array<std::int16_t, 3>{2, 0, 0}));
  EXPECT_EQ(o.session.output.screen.image().at(1, 1), (TextCell{'x', 2}));
}

TEST(PrintText, LocalScreenIsWrittenBeforeTheCaller) {
  test::TestSession t;
  t.session.ansiMode = 1;
  auto owned = std::make_unique<SnoopLine>(t.session.output.screen);
  // Taken before the move, since attach receives the ownership and the test still has to read the
  // sends.
  SnoopLine& line = *owned;
  t.session.line.comm.attach(std::move(owned));
  printText(t.session, 10, 0, 0, "Hello", true);
  ASSERT_EQ(line.sends.size(), 2u);
  EXPECT_EQ(line.sends[0].bytes, "\x1b[1;32m");
  EXPECT_EQ(line.sends[1].bytes, "Hello\r\n");
  // The text stands on row 1 and the cursor is already on row 2 while the bytes are being sent, so
  // the local write, line end included, came first.
  EXPECT_EQ(line.sends[1].localRow1.substr(0, 6), "Hello ");
  EXPECT_EQ(line.sends[1].cursorRow, 2);
}

TEST(SetColour, WithoutAnsiOnlyTheVariablesChange) {
  Output o(0);
  setColour(o.session, 14, 1, 1);
  EXPECT_EQ((std::array{o.session.currentForeground, o.session.currentBackground,
                        o.session.currentBlink}),
            (std::array<std::int16_t, 3>{14, 1, 1}));
  EXPECT_EQ(o.sent(), "");
  EXPECT_EQ(o.session.output.screen.localAttribute, 7);
  EXPECT_EQ(o.session.output.lastBlinkSent, 0);
}

TEST(SetColour, WithAnsiBothSidesTakeTheSequence) {
  Output o;
  setColour(o.session, 14, 1, 1);
  EXPECT_EQ(o.sent(), "\x1b[0;5;1;44;33m");
  // Blink 0x80, background 1 as 0x10 and foreground 14 as 0x0E make 0x9E.
  EXPECT_EQ(o.session.output.screen.localAttribute, 0x9E);
  EXPECT_EQ(o.session.output.screen.ansiParseState, 0);
  EXPECT_EQ(o.row(1), padded(""));
}

TEST(SetColour, ForegroundOutOfRangeSendsNoSequence) {
  // 16 is the first value past 15, and -32768 the lowest a 16-bit integer holds. The variable
  // still takes the value; just the sequence is left out.
  for (std::int16_t foreground : {16, 99, -1, -32768}) {
    Output o;
    setColour(o.session, foreground, 0, 0);
    EXPECT_EQ(o.session.currentForeground, foreground);
    EXPECT_EQ(o.sent(), "") << foreground;
    printText(o.session, 0, 0, 0, "after", false);
    EXPECT_EQ(o.row(1), padded("after"));  // nothing swallowed locally
  }
}

TEST(ClearScreen, ClearsTheWindowThenTheCaller) {
  struct Case {
    std::int16_t ansi;
    std::string sent;
  } cases[] = {{1, "\x1b[2J\x1b[H"}, {2, "\x1b[2J\x1b[H"}, {0, "\x0c"}};
  for (const auto& c : cases) {
    Output o(c.ansi);
    o.session.output.screen.image().at(25, 1).ch = 'S';
    // Leaves text on two rows, a blue background and the cursor away from home, so each of these
    // has something to show after the clear.
    o.session.output.screen.localWrite("\x1b[44mtext\x1b[10;10Hmore");
    clearScreen(o.session);
    EXPECT_EQ(o.sent(), c.sent) << c.ansi;
    EXPECT_EQ(o.row(1), padded(""));
    // 0x17 is blue background (0x10) with grey (7). It is expected without ANSI too, although the
    // caller then gets a form feed.
    EXPECT_EQ(o.session.output.screen.image().at(1, 1).attr, 0x17);  // blanked in the attribute
    EXPECT_EQ(o.row(10), padded(""));
    EXPECT_EQ(o.session.output.screen.image().at(25, 1).ch, 'S');
    EXPECT_EQ(o.session.output.screen.cursorRow, 1);
    EXPECT_EQ(o.session.output.screen.cursorColumn, 1);
  }
}

TEST(LocalSession, EverythingIsDrawnAndNothingSent) {
  test::TestSession t;
  t.session.ansiMode = 1;
  printText(t.session, 10, 0, 0, "one", true);
  printCoded(t.session, "|12|two", true);
  // The row comes first: the text lands on row 5 from column 3, behind two blanks.
  gotoXY(t.session, 5, 3);
  printText(t.session, 0, 0, 0, "three", false);
  EXPECT_FALSE(t.session.line.comm.isOpen());
  EXPECT_EQ(rowText(t.session.output.screen.image(), 1).substr(0, 4), "one ");
  EXPECT_EQ(t.session.output.screen.image().at(1, 1).attr, 0x0A);
  EXPECT_EQ(rowText(t.session.output.screen.image(), 2).substr(0, 4), "two ");
  EXPECT_EQ(t.session.output.screen.image().at(2, 1).attr, 0x0C);
  EXPECT_EQ(rowText(t.session.output.screen.image(), 5).substr(0, 8), "  three ");
  clearScreen(t.session);
  EXPECT_EQ(rowText(t.session.output.screen.image(), 1).substr(0, 4), "    ");
}

}  // namespace
}  // namespace tavrin
