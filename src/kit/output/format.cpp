/*
 * Turns a format string with "{}" fields and a list of typed values into text, refusing anything
 * it cannot read by throwing. formatInPieces walks the string, has readSpec parse what follows a
 * field's colon and shown render the value, and hands literal text and values separately to a
 * FormatPieces sink, so a caller can treat the two differently. vformat is the plain use of it, a
 * sink that joins both. No state is kept between calls.
 */
#include "tavrin/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "tavrin/errors.h"

namespace tavrin {

namespace {

[[noreturn]] void badFormat() { throw KitError{err::kIllegalFunctionCall}; }

// The parsed options of one field; the defaults are what a bare "{}" gets.
struct Spec {
  char fill = ' ';
  char align = 0;  // '<', '>', '^' or 0 for the value's own
  char sign = '-';
  bool alternate = false;
  bool zeros = false;
  std::size_t width = 0;
  // -1 means no precision was given, which differs from ".0".
  int precision = -1;
  char type = 0;
};

bool isAlign(char c) { return c == '<' || c == '>' || c == '^'; }

// Reads digits at i and leaves i on the first character after them. No digit at all is an error,
// so "{:.}" is refused.
std::size_t readCount(std::string_view text, std::size_t& i) {
  std::size_t n = 0;
  const std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    n = n * 10 + static_cast<std::size_t>(text[i] - '0');
    // Checked at every digit, so n cannot overflow however many digits follow.
    if (n > 4096) badFormat();  // no screen is that wide
    ++i;
  }
  if (i == start) badFormat();
  return n;
}

Spec readSpec(std::string_view text) {
  Spec spec;
  std::size_t i = 0;
  // The second character is tested first, so that an alignment mark can itself be the fill: "<<5"
  // is fill '<', align '<', width 5.
  if (text.size() >= 2 && isAlign(text[1])) {
    if (text[0] == '{' || text[0] == '}') badFormat();
    spec.fill = text[0];
    spec.align = text[1];
    i = 2;
  } else if (!text.empty() && isAlign(text[0])) {
    spec.align = text[0];
    i = 1;
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-' || text[i] == ' ')) spec.sign = text[i++];
  if (i < text.size() && text[i] == '#') {
    spec.alternate = true;
    ++i;
  }
  // A leading 0 is the zero flag and not part of the width: "05" gives zeros and width 5.
  if (i < text.size() && text[i] == '0') {
    spec.zeros = true;
    ++i;
  }
  if (i < text.size() && text[i] >= '1' && text[i] <= '9') spec.width = readCount(text, i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    spec.precision = static_cast<int>(readCount(text, i));
  }
  // Any character is taken as the type here; shown and wholeText refuse those that do not suit the
  // value.
  if (i < text.size()) spec.type = text[i++];
  if (i != text.size()) badFormat();
  return spec;
}

// signLength counts the leading characters, sign and base prefix, that zeros must go behind: "-42"
// in "{:05}" has pad 2 and becomes "-0042". An explicit alignment overrides the zero flag.
std::string padded(std::string body, const Spec& spec, char ownAlign, std::size_t signLength = 0) {
  if (body.size() >= spec.width) return body;
  const std::size_t pad = spec.width - body.size();
  if (spec.zeros && spec.align == 0) {
    body.insert(signLength, pad, '0');
    return body;
  }
  const char align = spec.align == 0 ? ownAlign : spec.align;
  if (align == '<') return body + std::string(pad, spec.fill);
  if (align == '>') return std::string(pad, spec.fill) + body;
  // Centred, with the odd cell on the right: pad 5 puts 2 before and 3 after.
  return std::string(pad / 2, spec.fill) + body + std::string(pad - pad / 2, spec.fill);
}

// What goes before a number: its minus, or what the sign option asks of one not negative.
std::string signText(bool negative, const Spec& spec) {
  if (negative) return "-";
  if (spec.sign == '+') return "+";
  if (spec.sign == ' ') return " ";
  return {};
}

std::string wholeText(bool negative, std::uint64_t magnitude, const Spec& spec) {
  int base = 10;
  const char* prefix = "";
  bool upper = false;
  switch (spec.type) {
    case 0: case 'd': break;
    case 'x': base = 16; prefix = "0x"; break;
    case 'X': base = 16; prefix = "0X"; upper = true; break;
    case 'o': base = 8; prefix = "0"; break;
    case 'b': base = 2; prefix = "0b"; break;
    default: badFormat();
  }
  // Base 2 needs the most room, 64 digits for a 64-bit value.
  std::array<char, 72> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc{}) badFormat();
  std::string number(digits.data(), end);
  if (upper)
    for (char& c : number)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // Octal zero is already "0"; with the prefix "#o" would give "00".
  if (base == 8 && magnitude == 0) prefix = "";
  std::string sign = signText(negative, spec);
  if (spec.alternate) sign += prefix;
  return padded(sign + number, spec, '>', sign.size());
}

std::string shown(const FormatArg& arg, const Spec& spec) {
  using Kind = FormatArg::Kind;
  switch (arg.kind()) {
    case Kind::Signed: {
      if (spec.type == 'c') return padded(std::string(1, static_cast<char>(arg.whole())), spec, '<');
      if (spec.precision >= 0) badFormat();
      const std::int64_t v = arg.whole();
      // Negated as unsigned, because the lowest int64 has no positive counterpart in its own type.
      const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      return wholeText(v < 0, magnitude, spec);
    }
    case Kind::Unsigned:
      if (spec.type == 'c') return padded(std::string(1, static_cast<char>(arg.unsignedWhole())), spec, '<');
      if (spec.precision >= 0) badFormat();
      return wholeText(false, arg.unsignedWhole(), spec);
    case Kind::Character:
      if (spec.type == 0 || spec.type == 'c') return padded(std::string(1, static_cast<char>(arg.whole())), spec, '<');
      // With a number type a character shows its code: 'A' with "d" gives "65".
      return wholeText(false, static_cast<std::uint64_t>(arg.whole()), spec);
    case Kind::Truth:
      if (spec.type == 0 || spec.type == 's') return padded(arg.unsignedWhole() != 0 ? "true" : "false", spec, '<');
      return wholeText(false, arg.unsignedWhole(), spec);
    case Kind::Text: {
      if (spec.type != 0 && spec.type != 's') badFormat();
      std::string_view text = arg.text();
      if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision))
        text = text.substr(0, static_cast<std::size_t>(spec.precision));
      return padded(std::string(text), spec, '<');
    }
    case Kind::Fraction: {
      const double v = arg.fraction();
      char type = spec.type;
      if (type != 0 && type != 'f' && type != 'e' && type != 'g') badFormat();
      std::array<char, 512> out{};
      std::to_chars_result r{};
      const double magnitude = std::fabs(v);
      // With neither type nor precision, to_chars gives the shortest text that reads back as the
      // same double, so 0.1 stays "0.1".
      if (type == 0 && spec.precision < 0) {
        r = std::to_chars(out.data(), out.data() + out.size(), magnitude);
      } else {
        const std::chars_format form = type == 'e'   ? std::chars_format::scientific
                                       : type == 'g' ? std::chars_format::general
                                       : type == 'f' ? std::chars_format::fixed
                                                     : std::chars_format::general;
        const int places = spec.precision < 0 ? 6 : spec.precision;
        r = std::to_chars(out.data(), out.data() + out.size(), magnitude, form, places);
      }
      // A precision too long for the buffer ends here as a bad format.
      if (r.ec != std::errc{}) badFormat();
      std::string number(out.data(), r.ptr);
      // signbit keeps the minus of -0.0, which a comparison with 0 would lose; a NaN never shows a
      // minus.
      const std::string sign = signText(std::signbit(v) && !std::isnan(v), spec);
      return padded(sign + number, spec, '>', sign.size());
    }
  }
  badFormat();
}

}  // namespace

// Pieces are handed out as they are read, so an error in a later field throws after out has
// received the earlier ones. A caller that wants all or nothing must collect them first.
void formatInPieces(std::string_view format, std::span<const FormatArg> args, FormatPieces& out) {
  std::size_t next = 0;  // the next value taken in order
  bool numbered = false, ordered = false;
  std::string text;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        text += '}';
        ++i;
        continue;
      }
      badFormat();
    }
    if (c != '{') {
      text += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      text += '{';
      ++i;
      continue;
    }
    const std::size_t close = format.find('}', i + 1);
    if (close == std::string_view::npos) badFormat();
    const std::string_view field = format.substr(i + 1, close - i - 1);
    // An inner "{" means a nested field such as "{:{}}".
    if (field.find('{') != std::string_view::npos) badFormat();  // widths taken from values are not read
    const std::size_t colon = field.find(':');
    const std::string_view index = field.substr(0, colon);
    std::size_t which = 0;
    if (index.empty()) {
      // "{}" and "{0}" cannot be mixed in one format, whichever comes first.
      if (numbered) badFormat();
      ordered = true;
      which = next++;
    } else {
      if (ordered) badFormat();
      numbered = true;
      std::size_t at = 0;
      which = readCount(index, at);
      if (at != index.size()) badFormat();
    }
    if (which >= args.size()) badFormat();
    const Spec spec = colon == std::string_view::npos ? Spec{} : readSpec(field.substr(colon + 1));
    // Flushed before the value to keep the order; "a{{b{}" gives the literal "a{b" and then the
    // value.
    if (!text.empty()) out.literal(text);
    text.clear();
    out.value(shown(args[which], spec));
    i = close;
  }
  if (!text.empty()) out.literal(text);
}

std::string vformat(std::string_view format, std::span<const FormatArg> args) {
  struct Joined final : FormatPieces {
    std::string text;
    void literal(std::string_view t) override { text += t; }
    void value(std::string_view t) override { text += t; }
  } joined;
  formatInPieces(format, args, joined);
  // A member is not moved implicitly on return, so the move avoids a copy.
  return std::move(joined.text);
}

}  // namespace tavrin
