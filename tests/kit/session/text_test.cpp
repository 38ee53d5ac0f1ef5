/*
 * Pins down how the kit's text helpers read numbers, round them to 16 and 32 bits, and cut, pad,
 * trim and upper-case strings. The cases share no state.
 */
#include "tavrin/text.h"

#include <gtest/gtest.h>

#include "tavrin/errors.h"

namespace tavrin {
namespace {

// The numeric start of the text counts and the rest is dropped: "1e" gives 1, "- 3" gives 0.
TEST(ReadNumber, ReadsLikeTheHostsFiles) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1", 1},       {"  12 ", 12},   {"-5x", -5},     {"abc", 0}, {"", 0},
      {"2.5", 2.5},   {"+7", 7},       {"1e3", 1000},   {"1e", 1},  {"- 3", 0},
      {"  41\r", 41}, {"38400", 38400}, {".5", 0.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(readNumber(c.text), c.value) << c.text;
}

TEST(RoundToInt16, RoundsHalfToEvenAndRejectsOverflow) {
  EXPECT_EQ(roundToInt16(2.5), 2);
  EXPECT_EQ(roundToInt16(3.5), 4);
  EXPECT_EQ(roundToInt16(-2.5), -2);
  EXPECT_EQ(roundToInt16(32767.4), 32767);
  // The range applies to the rounded value: 32767.5 goes to the even 32768, which does not fit,
  // while 32767.4 becomes 32767.
  EXPECT_THROW(roundToInt16(32767.5), KitError);
  EXPECT_THROW(roundToInt16(-32769), KitError);
  EXPECT_EQ(roundToInt32(2147483647.0), 2147483647);
  EXPECT_THROW(roundToInt32(2147483648.0), KitError);
}

TEST(FixedWidth, CutsAndPads) {
  EXPECT_EQ(fixedWidth("abc", 5), "abc  ");
  EXPECT_EQ(fixedWidth("abcdef", 3), "abc");
  EXPECT_EQ(trimRight("ab  "), "ab");
  EXPECT_EQ(trimRight("ab\t"), "ab\t");
  EXPECT_EQ(trimBlanks("  ab  "), "ab");
  EXPECT_EQ(upperAscii("c:\\varn\x84"), "C:\\VARN\x84");
}

}  // namespace
}  // namespace tavrin
