/*
 * Byte-level helpers for padding, trimming, ASCII upper case, UTF-8 checking and lenient number
 * reading. They keep no state, and the string_view results point into the caller's text, which
 * must outlive them. Only the blank counts as space, so tabs and line ends stay. readNumber takes
 * any text, while the rounding functions throw when the result does not fit.
 */
#include "tavrin/text.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "tavrin/errors.h"

namespace tavrin {

std::string fixedWidth(std::string_view text, std::size_t width) {
  // Width counts bytes, not letters: "abc" at width 2 becomes "ab", at width 5 it gains two
  // blanks.
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

std::string_view trimRight(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

std::string_view trimBlanks(std::string_view text) {
  text = trimRight(text);
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Gives the byte length (2 to 4) of the well-formed letter at i, or 0 for ASCII and for a stray or
// cut-off sequence; i must lie inside the text. C0 and C1 are refused as lead bytes, since they
// could only begin overlong forms.
std::size_t utf8LetterLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = at(0);
  std::size_t length = 0;
  if (c >= 0xC2 && c <= 0xDF) length = 2;
  else if (c >= 0xE0 && c <= 0xEF) length = 3;
  else if (c >= 0xF0 && c <= 0xF4) length = 4;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  if (c == 0xC2 && at(1) < 0xA0) return 0;   // C1 controls
  if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && at(1) >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && at(1) >= 0x90) return 0;  // past U+10FFFF
  return length;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  return upperAscii(text).find(upperAscii(needle)) != std::string::npos;
}

// Reads the number at the front and ignores what follows: "12abc" gives 12, " -.5e2x" gives -50,
// and text without digits gives 0.
double readNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string number;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number += text[i++];
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') number += text[i++], digits = true;
  if (i < text.size() && text[i] == '.') {
    number += text[i++];
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') number += text[i++], digits = true;
  }
  if (!digits) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    std::string exponent = "e";
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) exponent += text[j++];
    bool expDigits = false;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && exponent.size() < 8)
      exponent += text[j++], expDigits = true;
    if (expDigits) number += exponent;
  }
  double value = std::strtod(number.c_str(), nullptr);
  // Keeps infinity from callers: "1e999" comes back as 1e308.
  return std::isfinite(value) ? value : (value < 0 ? -1e308 : 1e308);
}

namespace {
template <typename T>
T roundTo(double value) {
  double r = std::nearbyint(value);  // default rounding mode: half to even
  // The negated range test makes NaN fail too. It runs after rounding: for 16 bits 32767.4 passes
  // as 32767, while 32767.5 becomes 32768 and throws.
  if (!(r >= static_cast<double>(std::numeric_limits<T>::min()) &&
        r <= static_cast<double>(std::numeric_limits<T>::max())))
    throw KitError{err::kOverflow};
  return static_cast<T>(r);
}
}  // namespace

std::int16_t roundToInt16(double value) { return roundTo<std::int16_t>(value); }
std::int32_t roundToInt32(double value) { return roundTo<std::int32_t>(value); }

}  // namespace tavrin
