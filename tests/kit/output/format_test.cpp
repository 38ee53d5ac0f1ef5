// Values in text in the form of std::format; plain printing; colour codes as an option,
// in the format's own text only; a name as it reads.
#include "tavrin/format.h"
#include "tavrin/output.h"
#include "kit/output/output_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tavrin/errors.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

TEST(Format, PutsValuesInAsStdFormatDoes) {
  const std::string name = "Brannoc";
  // Both strings of a row are built before the loop starts, so a KitError from one format ends the
  // test before a row is compared. A width counts the whole value: {:05} of -42 gives -0042, sign
  // included, and {:^7} of ab shares out five spaces, two left and three right.
  const struct {
    std::string got, expected;
  } cases[] = {
      {format("{} gold", 12), "12 gold"},
      {format("{} has {} gold", name, std::int32_t{-5}), "Brannoc has -5 gold"},
      {format("{1} before {0}", "b", "a"), "a before b"},
      {format("{{{}}}", 7), "{7}"},
      {format("[{:>6}]", 42), "[    42]"},
      {format("[{:<6}]", 42), "[42    ]"},
      {format("[{:^7}]", "ab"), "[  ab   ]"},
      {format("[{:*^8}]", "ab"), "[***ab***]"},
      {format("[{:6}]", "ab"), "[ab    ]"},
      {format("[{:6}]", 7), "[     7]"},
      {format("{:05}", -42), "-0042"},
      {format("{:+}", 5), "+5"},
      {format("{:x} {:X} {:#x} {:o} {:b}", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {format("{:.2f}", 3.14159), "3.14"},
      {format("{:8.3f}", -2.5), "  -2.500"},
      {format("{}", 0.5), "0.5"},
      {format("{} {}", true, 'x'), "true x"},
      {format("{:c}", 65), "A"},
      {format("{:.3}", "abcdef"), "abc"},
      {format("{}", std::uint8_t{200}), "200"},
      {format("{}", std::int64_t{-9'000'000'000}), "-9000000000"},
      {format("|14|{}`$", "x"), "|14|x`$"},  // codes are nothing to the formatter
      {format("no values"), "no values"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, AFormatItCannotReadIsAProgramError) {
  // Each is tried with the int 1 and the double 2.0. So {2} asks for a third value, {:.2f} and
  // {1:x} put a type on the wrong value, {}{0} mixes automatic and numbered places, and {:{}}
  // would take its width from the double.
  const char* bad[] = {"{", "}", "{2}", "{:q}", "{}{0}", "{:.2f}", "{:{}}", "{x}", "{:<<<}", "{1:x}"};
  for (const char* f : bad) {
    SCOPED_TRACE(f);
    try {
      (void)format(f, 1, 2.0);
      // Without this a format that is accepted would pass unseen; the macro does not throw, so the
      // loop goes on.
      ADD_FAILURE() << "no error";
    } catch (const KitError& e) {
      EXPECT_EQ(e.number, err::kIllegalFunctionCall);
    }
  }
  EXPECT_THROW((void)format("{} {}", 1), KitError);
  EXPECT_THROW((void)format("{:.2}", 1), KitError);
}

struct Printing : test::TestSession {
  Printing() {
    session.ansiMode = 1;
    attachLine();
  }
  std::string sent() const { return line->sent; }
};

TEST(Print, PlainTextPrintsEveryByteAsItStands) {
  Printing t;
  print(t.session, "|14|a `$ pipe | ");
  printLine(t.session, "{} gold", 12);
  printLine(t.session);
  EXPECT_EQ(t.sent(), "|14|a `$ pipe | 12 gold\r\n\r\n");
  // The text is 23 characters long; the 24th shows that the line end drew nothing.
  EXPECT_EQ(test::rowText(t.session.output.screen.image(), 1).substr(0, 24), "|14|a `$ pipe | 12 gold ");
}

TEST(PrintCodes, CodesInTheFormatOnlyNeverInTheValues) {
  Printing t;  // grey, as start-up leaves it
  printCodesLine(t.session, "|14|{}|7| has {} gold, |4|", "Sir |4|Bob`$", 5);
  // Codes in the format become sequences, while |4| and `$ inside the value go out as text. The
  // old colour comes back after the line end, not before it.
  EXPECT_EQ(t.sent(), "\x1b[1;33mSir |4|Bob`$\x1b[0;37m has 5 gold, \x1b[0;31m\r\n\x1b[0;37m");
  EXPECT_EQ(t.session.currentForeground, 7);  // the colour of before is back
}

TEST(PrintCodes, BackgroundsAndPipesThatAreNoCode) {
  Printing t;
  printCodes(t.session, "a|17|b|| c|99|d|1x|e|");
  EXPECT_EQ(t.sent(), "a\x1b[0;44;37mb|| c|99|d|1x|e|\x1b[0;40;37m");
  EXPECT_EQ(t.session.currentBackground, 0);
}

TEST(PrintCodes, AFormatItCannotReadPrintsNothing) {
  Printing t;
  EXPECT_THROW(printCodesLine(t.session, "|14|{} and {0}", 1), KitError);
  // Nothing goes out for the leading |14| either: the format has to be worked out before the first
  // byte or colour change.
  EXPECT_EQ(t.sent(), "");
  EXPECT_EQ(t.session.currentForeground, 7);
}

TEST(PlainName, TheNameAsItReads) {
  EXPECT_EQ(plainName("`$Sir `!Brannoc"), "Sir Brannoc");
  EXPECT_EQ(plainName("Bob`"), "Bob`");  // a back-quote last is text
  // The control bytes ESC and BEL go, but the rest of the sequence, [31m, stays as text.
  EXPECT_EQ(plainName("x\x1b[31my\x07"), "x[31my");
  EXPECT_EQ(plainName("  Elsbeth   "), "Elsbeth");
}

}  // namespace
}  // namespace tavrin
