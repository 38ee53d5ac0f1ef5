#pragma once
// Values in text, in the form of std::format: "{} gold" with 12 gives "12 gold". The format
// is read when the text is made; a format it cannot read is a fault of the door's own:
// KitError 5.
//
//   {}  {0}  {{  }}                 the next value, a value by number, a brace
//   {:[[fill]align][sign][#][0][width][.precision][type]}
//     align  < left, > right, ^ centre (numbers go right, texts left by default)
//     sign   + or - or a blank; # gives 0x/0b/0 before x/b/o; 0 pads a number with zeros
//     type   d x X o b c for whole numbers; f e g for fractions (precision: places, 6 by
//            default with f and e); s for texts and truth values (true/false)
// Width and precision count bytes (code page 437: one byte a cell).
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrin {

// One value as the formatter takes it.
class FormatArg {
 public:
  enum class Kind : std::uint8_t { Signed, Unsigned, Fraction, Text, Character, Truth };

  FormatArg(bool v) : kind_(Kind::Truth), u_(v ? 1 : 0) {}
  FormatArg(char v) : kind_(Kind::Character), i_(static_cast<unsigned char>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      i_ = v;
    } else {
      kind_ = Kind::Unsigned;
      u_ = v;
    }
  }
  FormatArg(double v) : kind_(Kind::Fraction), f_(v) {}
  FormatArg(float v) : kind_(Kind::Fraction), f_(v) {}
  FormatArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::Text), text_(v) {}
  FormatArg(const char* v) : kind_(Kind::Text), text_(v == nullptr ? "" : v) {}

  Kind kind() const { return kind_; }
  std::int64_t whole() const { return i_; }
  std::uint64_t unsignedWhole() const { return u_; }
  double fraction() const { return f_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::Signed;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string_view text_;
};

// The format with its values in place.
std::string vformat(std::string_view format, std::span<const FormatArg> args);

template <typename... A>
std::string format(std::string_view format, const A&... args) {
  const std::initializer_list<FormatArg> list{FormatArg(args)...};
  return vformat(format, std::span<const FormatArg>(list.begin(), list.size()));
}

// The format read piece by piece: its text between the values (braces undoubled) to
// literal, each value as it is to be shown to value, in order.
struct FormatPieces {
  virtual ~FormatPieces() = default;
  virtual void literal(std::string_view text) = 0;
  virtual void value(std::string_view shown) = 0;
};
void formatInPieces(std::string_view format, std::span<const FormatArg> args, FormatPieces& out);

}  // namespace tavrin
