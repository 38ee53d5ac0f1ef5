/*
 * Checks the bytes a caller receives for colours and cursor moves, along with what the local
 * screen then holds. buildColourSequence turns a foreground, background and blink into an escape
 * sequence and remembers the last background and blink in the session. printCoded prints text with
 * colour numbers between pipes, or hands over to backquote codes when the text has them, and then
 * goes back to currentForeground. Because of that remembered state, the table tests build a fresh
 * session for each case.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavrin/output.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

using test::rowText;

constexpr const char* kRestore = "\x1b[0;36m";  // back to the current colour (3, 0, 0)

struct Coded : test::TestSession {
  explicit Coded(std::int16_t ansi = 1) {
    session.ansiMode = ansi;
    session.currentForeground = 3;  // cyan, the colour the game's texts fall back to
    attachLine();
  }
  // Returns what the line has recorded, so a test prints once with each Coded and compares the
  // whole result.
  std::string print(std::string_view text, bool newline = true) {
    printCoded(session, text, newline);
    return line->sent;
  }
  // The text is taken by value because translateBackquoteCodes rewrites its argument in place.
  std::string translate(std::string text) {
    translateBackquoteCodes(session, text);
    return text;
  }
};

// Foregrounds 8 to 15 are the dark colours 0 to 7 with a 1 for bright. So 14 on 1 with blink gives
// 5 for blink, 1 for bright, 44 for the background and 33 for 14 - 8 = 6. A leading 0 comes with a
// dark colour or when blink is switched on. Background 9 and blink 3 add no code of their own.
TEST(BuildColourSequence, FromTheStartState) {
  struct Case {
    std::int16_t foreground, background, blink;
    const char* bytes;
  } cases[] = {
      {2, 0, 0, "\x1b[0;32m"},       {3, 0, 0, "\x1b[0;36m"},
      {8, 0, 0, "\x1b[1;30m"},       {10, 0, 0, "\x1b[1;32m"},
      {15, 0, 0, "\x1b[1;37m"},      {7, 1, 0, "\x1b[0;44;37m"},
      {14, 1, 1, "\x1b[0;5;1;44;33m"}, {0, 0, 0, "\x1b[0;30m"},
      {4, 0, 1, "\x1b[0;5;31m"},     {6, 9, 0, "\x1b[0;33m"},
      {12, 7, 0, "\x1b[1;47;31m"},   {5, 0, 3, "\x1b[0;35m"},
  };
  for (const auto& c : cases) {
    Coded t;
    EXPECT_EQ(buildColourSequence(t.session, c.foreground, c.background, c.blink), c.bytes)
        << c.foreground << "," << c.background << "," << c.blink;
    // The values are remembered as passed, even those that gave no code, such as background 9 and
    // blink 3.
    EXPECT_EQ(t.session.output.lastBackgroundSent, c.background);
    EXPECT_EQ(t.session.output.lastBlinkSent, c.blink);
  }
}

TEST(BuildColourSequence, RemembersWhatItSentAcrossResets) {
  Coded t;
  Session& s = t.session;
  EXPECT_EQ(buildColourSequence(s, 7, 1, 0), "\x1b[0;44;37m");
  EXPECT_EQ(buildColourSequence(s, 7, 1, 0), "\x1b[0;37m");
  // The last background was 1, so 0 now needs an explicit 40. A fresh session already remembers 0
  // and leaves it out.
  EXPECT_EQ(buildColourSequence(s, 7, 0, 0), "\x1b[0;40;37m");
  EXPECT_EQ(buildColourSequence(s, 9, 0, 1), "\x1b[0;5;1;34m");
  EXPECT_EQ(buildColourSequence(s, 9, 0, 1), "\x1b[1;34m");
  EXPECT_EQ(buildColourSequence(s, 3, 0, 1), "\x1b[0;36m");  // blink believed still on
  EXPECT_EQ(buildColourSequence(s, 3, 0, 0), "\x1b[0;36m");
  EXPECT_EQ(buildColourSequence(s, 11, 0, 0), "\x1b[1;36m");
}

TEST(BuildColourSequence, ForegroundOutOfRangeGivesNothingAndChangesNothing) {
  for (std::int16_t foreground : {16, 99, -1, -8}) {
    Coded t;
    // Background and blink are valid here, yet they are not remembered either: a bad foreground
    // leaves the state as it was.
    EXPECT_EQ(buildColourSequence(t.session, foreground, 1, 1), "") << foreground;
    EXPECT_EQ(t.session.output.lastBackgroundSent, 0);
    EXPECT_EQ(t.session.output.lastBlinkSent, 0);
  }
}

TEST(PrintCoded, TheGamesPromptByteForByte) {
  Coded t;
  // The closing |10| has no text after it but still sends its colour. The restore follows the line
  // end.
  EXPECT_EQ(t.print("  |2|Your command, |10|"),
            std::string("  ") + "\x1b[0;32m" + "Your command, " + "\x1b[1;32m" + "\r\n" + kRestore);
  EXPECT_EQ(t.session.currentForeground, 3);
  const ScreenImage& image = t.session.output.screen.image();
  // The printed text is 16 characters long; the 17th is a blank of the screen and shows that no
  // part of |10| was drawn.
  EXPECT_EQ(rowText(image, 1).substr(0, 17), "  Your command,  ");
  EXPECT_EQ(image.at(1, 1).attr, 7);
  EXPECT_EQ(image.at(1, 3).attr, 2);
  EXPECT_EQ(t.session.output.screen.cursorRow, 2);
  EXPECT_EQ(t.session.output.screen.localAttribute, 3);

  Coded plain(0);
  EXPECT_EQ(plain.print("  |2|Your command, |10|"), "  Your command, \r\n");
}

// A code is read as a number: an empty one, ab and .5 all give 0, and a leading blank is skipped.
// Numbers outside 0 to 15, such as -1 and 99, send no colour, but the restore still comes because
// the last code was not 3. An unclosed pipe or a code of three characters ends the walk, and what
// follows is not printed: |2|ab|c sends only ab. Text without a pipe sends just the line end.
TEST(PrintCoded, PipeWalk) {
  struct Case {
    const char* text;
    std::string sent;
  } cases[] = {
      {"no codes at all", "\r\n"},
      {"|0|.", std::string("\x1b[0;30m.\r\n") + kRestore},
      {"|2|ab|4|cd|123|ef", std::string("\x1b[0;32mab\x1b[0;31mcd\r\n") + kRestore},
      {"|2|ab|c", std::string("\x1b[0;32mab\r\n") + kRestore},
      {"lead|", "lead\r\n"},
      {"||x", std::string("\x1b[0;30mx\r\n") + kRestore},
      {"|ab|x", std::string("\x1b[0;30mx\r\n") + kRestore},
      {"| 9|x", std::string("\x1b[1;34mx\r\n") + kRestore},
      {"|.5|x", std::string("\x1b[0;30mx\r\n") + kRestore},
      {"|3|same", "\x1b[0;36msame\r\n"},  // the colour ends where it began: no restore
      {"|-1|x", std::string("x\r\n") + kRestore},
      {"|99|x", std::string("x\r\n") + kRestore},
      {"|15||9|", "\x1b[1;37m\x1b[1;34m\r\n" + std::string(kRestore)},
  };
  for (const auto& c : cases) {
    Coded t;
    EXPECT_EQ(t.print(c.text), c.sent) << c.text;
    EXPECT_EQ(t.session.currentForeground, 3) << c.text;
  }
}

TEST(PrintCoded, WithoutLineEndTheColourIsStillRestored) {
  Coded t;
  EXPECT_EQ(t.print("|14|x", false), std::string("\x1b[1;33mx") + kRestore);
}

// An unknown code character repeats the colour before it, or gives 0 if there was none: `2a`z
// sends 32 twice, `x sends 30. A backquote with nothing but blanks after it stays in the text. The
// restore is added once the text holds a backquote, even one that stays, and is left out with ANSI
// off.
TEST(BackquoteCodes, Translation) {
  struct Case {
    const char* text;
    std::string ansi, plain;
  } cases[] = {
      {"A`1B`!C", std::string("A\x1b[0;34mB\x1b[1;36mC") + kRestore, "ABC"},
      {"abc`", std::string("abc`") + kRestore, "abc`"},
      {"abc`  ", std::string("abc`  ") + kRestore, "abc`  "},
      {"`xA", std::string("\x1b[0;30mA") + kRestore, "A"},
      {"`2a`zb", std::string("\x1b[0;32ma\x1b[0;32mb") + kRestore, "ab"},
      {"``1", std::string("\x1b[0;30m\x1b[0;34m") + kRestore, ""},
      {"`0`@`#`$`%", "\x1b[1;32m\x1b[1;31m\x1b[1;35m\x1b[1;33m\x1b[1;37m" + std::string(kRestore), ""},
      {"a` b`", std::string("a\x1b[0;30mb`") + kRestore, "ab`"},
      {"no codes", "no codes", "no codes"},
  };
  for (const auto& c : cases) {
    Coded ansi(1), plain(0);
    EXPECT_EQ(ansi.translate(c.text), c.ansi) << c.text;
    EXPECT_EQ(plain.translate(c.text), c.plain) << c.text;
    EXPECT_EQ(ansi.session.currentForeground, 3);
  }
}

TEST(PrintCoded, BackquoteWinsOverPipes) {
  Coded t;
  // With a backquote in the text the pipes are printed as they are. The restore belongs to the
  // translated text, so here it comes before the line end, not after it as in the pipe walk.
  EXPECT_EQ(t.print("`2|3|x"), std::string("\x1b[0;32m|3|x") + kRestore + "\r\n");
  Coded plain(0);
  EXPECT_EQ(plain.print("A`1B`!C"), "ABC\r\n");
}

TEST(GotoXY, SendsTheCallerFirstThenTheLocalScreen) {
  Coded t;
  gotoXY(t.session, 12, 1);
  EXPECT_EQ(t.line->sent, "\x1b[12;1H");
  EXPECT_EQ(t.session.output.screen.cursorRow, 12);
  EXPECT_EQ(t.session.output.screen.cursorColumn, 1);
  EXPECT_EQ(t.session.output.screen.image().cursorRow, 12);
  // The row stays blank: the sequence is for the caller and must not be drawn as text on the local
  // screen.
  EXPECT_EQ(rowText(t.session.output.screen.image(), 12).substr(0, 3), "   ");

  Coded plain(0);  // no ANSI test: the sequence goes out all the same
  gotoXY(plain.session, 3, 45);
  EXPECT_EQ(plain.line->sent, "\x1b[3;45H");
  EXPECT_EQ(plain.session.output.screen.cursorColumn, 45);
}

// Row is held to 1 to 25 and column to 1 to 80 before anything is sent, so 26, 81 goes out as
// 25;80.
TEST(GotoXY, APlaceOffTheScreenIsHeldToItsEdge) {
  const struct {
    std::int16_t row, column;
    const char* sent;
  } cases[] = {{-3, -7, "\x1b[1;1H"}, {0, 0, "\x1b[1;1H"}, {26, 81, "\x1b[25;80H"}, {32767, 40, "\x1b[25;40H"}};
  for (const auto& c : cases) {
    Coded t;
    gotoXY(t.session, c.row, c.column);
    EXPECT_EQ(t.line->sent, c.sent) << c.row << "," << c.column;
    EXPECT_GE(t.session.output.screen.cursorRow, 1);
    EXPECT_LE(t.session.output.screen.cursorColumn, 80);
  }
}

// The caller's side first: when the line takes the bytes, the local screen has not yet
// moved its cursor.
class OrderLine final : public Line {
 public:
  // Keeps only a reference, so the screen must live as long as the line is used.
  explicit OrderLine(const LocalScreen& screen) : screen_(screen) {}
  bool charWaiting() override { return false; }
  std::uint8_t readChar() override { return 0; }
  void send(std::string_view) override { cursorAtSend = screen_.image().cursorRow; }
  bool carrierLost() const override { return false; }
  void setDtr(bool) override {}
  void close() override {}
  int waitFd() const override { return -1; }
  int cursorAtSend = 0;

 private:
  const LocalScreen& screen_;
};

TEST(GotoXY, RemoteBeforeLocal) {
  test::TestSession t;
  auto owned = std::make_unique<OrderLine>(t.session.output.screen);
  // Taken before the move, since owned is empty once attach has the line.
  OrderLine& line = *owned;
  t.session.line.comm.attach(std::move(owned));
  gotoXY(t.session, 9, 4);
  // 1 is the row before the move. 9 would mean the local screen went first, and 0 that nothing was
  // sent.
  EXPECT_EQ(line.cursorAtSend, 1);
  EXPECT_EQ(t.session.output.screen.image().cursorRow, 9);
}

}  // namespace
}  // namespace tavrin
