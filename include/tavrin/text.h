#pragma once
// Text helpers shared by every room: fixed-width fields and the number reading of the
// host's files and the command line. Texts are CP437 byte strings.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// Cut to width or pad with blanks to width.
std::string fixedWidth(std::string_view text, std::size_t width);
// Without trailing blanks (byte 32 only).
std::string_view trimRight(std::string_view text);
// Without leading and trailing blanks.
std::string_view trimBlanks(std::string_view text);
// a-z to A-Z; every other byte unchanged.
std::string upperAscii(std::string_view text);
// The bytes of the whole UTF-8 character from U+00A0 on that starts text at i, else 0:
// no control (C0, DEL, C1), no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t utf8LetterLength(std::string_view text, std::size_t i);
bool containsIgnoringCase(std::string_view text, std::string_view needle);

// A decimal number from the start of text: leading blanks skipped, an optional sign,
// digits with an optional fraction and exponent; reading stops at the first character
// that cannot continue the number; no number gives 0.
double readNumber(std::string_view text);
// Rounded to the nearest whole number, an exact half to the even neighbour; a result out
// of the type's range throws KitError{6}.
std::int16_t roundToInt16(double value);
std::int32_t roundToInt32(double value);

}  // namespace tavrin
