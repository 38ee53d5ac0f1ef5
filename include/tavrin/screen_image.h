#pragma once
// The local text screen as the kit draws it: 80 x 25 cells of (CP437 byte, PC attribute),
// plus the cursor. The emulation writes it; the sysop console shows it.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin {

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

struct TextCell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 7;
  friend bool operator==(const TextCell&, const TextCell&) = default;
};

struct ScreenImage {
  std::array<TextCell, kScreenColumns * kScreenRows> cells{};
  int cursorRow = 1;  // 1-based
  int cursorColumn = 1;
  bool cursorVisible = false;

  TextCell& at(int row, int column) { return cells[index(row, column)]; }
  const TextCell& at(int row, int column) const { return cells[index(row, column)]; }
  static std::size_t index(int row, int column) {
    return static_cast<std::size_t>((row - 1) * kScreenColumns + (column - 1));
  }
};

}  // namespace tavrin
