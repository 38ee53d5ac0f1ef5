#pragma once
// A reference terminal for tests: libvterm fed with what a program printed, read back
// cell by cell. Rows and columns are 1-based, like the kit's ScreenImage.
#include <cstdint>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace tavrin::test {

struct TermColour {
  enum class Kind { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  int index = -1;  // 0-255 when Indexed (0-7 normal, 8-15 bright)
  std::uint8_t red = 0, green = 0, blue = 0;  // when Rgb
  bool isIndex(int i) const { return kind == Kind::Indexed && index == i; }
  friend bool operator==(const TermColour&, const TermColour&) = default;
};

class VTermScreenReader {
 public:
  explicit VTermScreenReader(int rows = 25, int columns = 80);
  ~VTermScreenReader();
  VTermScreenReader(const VTermScreenReader&) = delete;
  VTermScreenReader& operator=(const VTermScreenReader&) = delete;

  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // Bytes as a UTF-8 terminal receives them.
  void feed(std::string_view bytes);
  // Bytes from a program that speaks CP437 (a BBS caller's terminal): controls and ASCII
  // as they are, 80h-FFh drawn as their CP437 glyphs.
  void feedCp437(std::string_view bytes);
  // What the terminal answered (cursor-position reports and the like), for writing back
  // to the program; cleared by the call.
  std::string takeReplies();

  // The cell's first code point; U+0020 for a cell nothing was written to.
  char32_t glyph(int row, int column) const;
  // The cell's text in UTF-8 (with any combining marks); " " for an empty cell.
  std::string cellText(int row, int column) const;
  // The whole row in UTF-8, one glyph per cell, trailing blanks removed.
  std::string rowText(int row) const;
  // Every row, joined by "\n".
  std::string screenText() const;
  // True when some row holds utf8.
  bool contains(std::string_view utf8) const;

  TermColour foreground(int row, int column) const;
  TermColour background(int row, int column) const;
  bool bold(int row, int column) const;
  bool blink(int row, int column) const;
  bool reverse(int row, int column) const;
  bool underline(int row, int column) const;

  int cursorRow() const { return cursorRow_; }
  int cursorColumn() const { return cursorColumn_; }
  bool cursorVisible() const { return cursorVisible_; }
  bool altScreen() const { return altScreen_; }
  int bells() const { return bells_; }

 private:
  friend struct VTermCallbacks;

  int rows_;
  int columns_;
  VTerm* vt_;
  VTermScreen* screen_;
  std::string replies_;
  int cursorRow_ = 1;
  int cursorColumn_ = 1;
  bool cursorVisible_ = true;
  bool altScreen_ = false;
  int bells_ = 0;
};

}  // namespace tavrin::test
