#include "kit/output/screen.h"

#include <algorithm>
#include <string>

namespace tavrin {

namespace {

constexpr std::uint8_t kBel = 7, kBs = 8, kTab = 9, kLf = 10, kFf = 12, kCr = 13, kEsc = 27;
constexpr std::int16_t kMaxCsiParams = 10;
constexpr std::int16_t kCsiValueLimit = 199;
constexpr std::uint16_t kPageSize = kScreenColumns * kScreenRows * 2;  // bytes per page
constexpr std::uint16_t kCurrentPageStart = 0;

// Bytes that state 0 draws as characters; the rest are the controls it acts on.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> plain{};
  for (auto& p : plain) p = true;
  for (std::uint8_t c : {kBel, kBs, kTab, kLf, kFf, kCr, kEsc}) plain[c] = false;
  return plain;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

// The last two characters of "0" followed by the decimal digits of value.
std::string twoDigits(int value) {
  std::string digits = "0" + std::to_string(value);
  return digits.substr(digits.size() - 2);
}

}  // namespace

void LocalScreen::initLocalScreen() {
  localAttribute = 7;
  ansiParseState = 0;
  csiValue = csiDigitSeen = csiCount = 0;
  csiParams.fill(0);
  moveHardwareCursor = 0;
  colourMap = {0, 4, 2, 6, 1, 5, 3, 7, 0};
  monoAdapter = 0;
  image_.cells.fill(TextCell{' ', 7});
  localSetWindow(-1, 1, 1, kScreenColumns, 24);
}

bool LocalScreen::windowUsable() const {
  return windowLeft >= 1 && windowLeft <= windowRight && windowRight <= kScreenColumns &&
         windowTop >= 1 && windowTop <= windowBottom && windowBottom <= kScreenRows;
}

// The direct setters (gotoXY, clearScreen) and ESC [ u may leave the cursor anywhere;
// everything that draws or moves starts from a cursor inside the window.
void LocalScreen::keepCursorInWindow() {
  const auto row = std::clamp(cursorRow, windowTop, windowBottom);
  const auto column = std::clamp(cursorColumn, windowLeft, windowRight);
  if (row == cursorRow && column == cursorColumn) return;
  cursorRow = row;
  cursorColumn = column;
  localUpdateCursor();
}

void LocalScreen::showCursor() {
  image_.cursorRow = std::clamp<int>(cursorRow, 1, kScreenRows);
  image_.cursorColumn = std::clamp<int>(cursorColumn, 1, kScreenColumns);
  image_.cursorVisible = moveHardwareCursor != 0;
}

void LocalScreen::localUpdateCursor() {
  cursorOffset = static_cast<std::int16_t>(pageStart + (cursorRow - 1) * rowStride +
                                           2 * (cursorColumn - 1));
  showCursor();
}

void LocalScreen::blankRow(int row, int left, int right) {
  TextCell blank{' ', static_cast<std::uint8_t>(localAttribute)};
  std::fill(&image_.at(row, left), &image_.at(row, right) + 1, blank);
}

void LocalScreen::localClearWindow() {
  if (!windowUsable()) return;
  for (int row = windowTop; row <= windowBottom; ++row) blankRow(row, windowLeft, windowRight);
  cursorColumn = windowLeft;
  cursorRow = windowTop;
  localUpdateCursor();
}

void LocalScreen::localScrollUp() {
  if (!windowUsable()) return;
  if (windowLeft == 1 && windowRight == kScreenColumns) {
    // Whole rows are contiguous in the image: one move.
    std::copy(&image_.at(windowTop + 1, 1), &image_.at(windowBottom, 1) + kScreenColumns,
              &image_.at(windowTop, 1));
  } else {
    for (int row = windowTop; row < windowBottom; ++row)
      std::copy(&image_.at(row + 1, windowLeft), &image_.at(row + 1, windowRight) + 1,
                &image_.at(row, windowLeft));
  }
  blankRow(windowBottom, windowLeft, windowRight);
}

void LocalScreen::localSetWindow(std::int16_t page, std::int16_t left, std::int16_t top,
                                 std::int16_t right, std::int16_t bottom) {
  pageStart = page == -1 ? kCurrentPageStart : static_cast<std::uint16_t>(page * kPageSize);
  if (left == -1) {
    windowLeft = 1, windowTop = 1, windowRight = kScreenColumns, windowBottom = kScreenRows;
  } else if (left >= 1 && top >= 1 && left <= right && top <= bottom && right <= kScreenColumns &&
             bottom <= kScreenRows) {
    windowLeft = left, windowTop = top, windowRight = right, windowBottom = bottom;
  }
  rowStride = static_cast<std::int16_t>(2 * windowRight);
  cursorColumn = savedColumn = windowLeft;
  cursorRow = savedRow = windowTop;
  localUpdateCursor();
}

void LocalScreen::reportCursorPosition(std::int16_t column, std::int16_t row) {
  if (events_) events_->reportToCaller("\x1b[" + twoDigits(row) + ";" + twoDigits(column) + "R");
}

void LocalScreen::lineFeed() {
  if (++cursorRow > windowBottom) {
    cursorRow = windowBottom;
    localScrollUp();
  }
}

// The wrap happens at once: after the window's last column the cursor is already on
// the next line.
void LocalScreen::advanceColumns(int count) {
  cursorColumn = static_cast<std::int16_t>(cursorColumn + count);
  cursorOffset = static_cast<std::int16_t>(cursorOffset + 2 * count);
  if (cursorColumn > windowRight) {
    cursorColumn = windowLeft;
    lineFeed();
    localUpdateCursor();
  } else {
    showCursor();
  }
}

void LocalScreen::drawCharacter(std::uint8_t byte) {
  image_.at(cursorRow, cursorColumn) = TextCell{byte, static_cast<std::uint8_t>(localAttribute)};
  advanceColumns(1);
}

void LocalScreen::drawRun(const std::uint8_t* bytes, std::size_t count) {
  const auto attr = static_cast<std::uint8_t>(localAttribute);
  while (count > 0) {
    std::size_t room = static_cast<std::size_t>(windowRight - cursorColumn + 1);
    std::size_t n = std::min(room, count);
    TextCell* cell = &image_.at(cursorRow, cursorColumn);
    for (std::size_t i = 0; i < n; ++i) cell[i] = TextCell{bytes[i], attr};
    bytes += n;
    count -= n;
    advanceColumns(static_cast<int>(n));
  }
}

void LocalScreen::normalByte(std::uint8_t byte) {
  switch (byte) {
    case kBel:
      if (events_) events_->beep();
      break;
    case kBs:
      if (cursorColumn > windowLeft) {
        --cursorColumn;
        localUpdateCursor();
      }
      break;
    case kTab:
      cursorColumn = std::min<std::int16_t>(static_cast<std::int16_t>(cursorColumn / 8 * 8 + 8),
                                            windowRight);
      localUpdateCursor();
      break;
    case kLf:
      lineFeed();
      localUpdateCursor();
      break;
    case kFf:
      localAttribute = 7;
      localClearWindow();
      break;
    case kCr:
      cursorColumn = windowLeft;
      localUpdateCursor();
      break;
    case kEsc:
      ansiParseState = 1;
      break;
    default:
      drawCharacter(byte);
      break;
  }
}

void LocalScreen::afterEscape(std::uint8_t byte) {
  if (byte == '[') {
    csiValue = csiCount = csiDigitSeen = 0;
    csiParams.fill(1);
    ansiParseState = 2;
    return;
  }
  ansiParseState = 0;
  normalByte(byte);
}

std::int16_t LocalScreen::storeParameter() {
  if (csiCount < kMaxCsiParams && csiDigitSeen) {
    csiParams[static_cast<std::size_t>(csiCount++)] = csiValue;
    csiValue = 0;
    csiDigitSeen = 0;
  }
  return csiParams[0] == 0 ? std::int16_t{1} : csiParams[0];
}

void LocalScreen::cursorTo() {
  std::int16_t p = storeParameter();
  std::int16_t q = csiParams[1] == 0 ? std::int16_t{1} : csiParams[1];
  cursorRow = std::min<std::int16_t>(static_cast<std::int16_t>(p + windowTop - 1), windowBottom);
  cursorColumn =
      std::min<std::int16_t>(static_cast<std::int16_t>(q + windowLeft - 1), windowRight);
  localUpdateCursor();
}

void LocalScreen::clearToEndOfLine() { blankRow(cursorRow, cursorColumn, windowRight); }

void LocalScreen::setAttributes() {
  storeParameter();
  if (csiCount == 0) {
    csiParams[0] = 0;
    csiCount = 1;
  }
  const bool mono = monoAdapter == 1;
  for (std::size_t i = 0; i < static_cast<std::size_t>(csiCount); ++i) {
    const int n = csiParams[i];
    const int a = localAttribute;
    int next = a;
    if (n == 0) {
      next = 7;
    } else if (n == 1) {
      next = a | 0x08;
    } else if (n == 5) {
      next = a | 0x80;
    } else if (n == 7) {
      next = (a & 0x88) | ((a & 0x07) * 16) | ((a & 0x70) / 16);
    } else if (n >= 30 && n <= 37 && !mono) {
      next = (a & 0xF8) | colourMap[static_cast<std::size_t>(n - 30)];
    } else if (n >= 40 && n <= 47 && !mono) {
      next = (a & 0x8F) | (colourMap[static_cast<std::size_t>(n - 40)] * 16);
    }
    localAttribute = static_cast<std::int16_t>(next & 0xFF);
  }
}

void LocalScreen::inSequence(std::uint8_t byte) {
  if (byte >= '0' && byte <= '9') {
    if (csiValue < kCsiValueLimit) {
      csiValue = static_cast<std::int16_t>(csiValue * 10 + (byte - '0'));
      csiDigitSeen = 1;
    } else {
      ansiParseState = 0;
      normalByte(byte);
    }
    return;
  }
  switch (byte) {
    case ';':
      storeParameter();
      return;
    case '?':
      return;
    default:
      break;
  }
  ansiParseState = 0;
  switch (byte) {
    case 'h':
      break;
    case 'H':
    case 'f':
      cursorTo();
      break;
    case 'A':
      cursorRow = std::max<std::int16_t>(static_cast<std::int16_t>(cursorRow - storeParameter()),
                                         windowTop);
      localUpdateCursor();
      break;
    case 'B':
      cursorRow = std::min<std::int16_t>(static_cast<std::int16_t>(cursorRow + storeParameter()),
                                         windowBottom);
      localUpdateCursor();
      break;
    case 'C':
      cursorColumn = std::min<std::int16_t>(
          static_cast<std::int16_t>(cursorColumn + storeParameter()), windowRight);
      localUpdateCursor();
      break;
    case 'D':
      cursorColumn = std::max<std::int16_t>(
          static_cast<std::int16_t>(cursorColumn - storeParameter()), windowLeft);
      localUpdateCursor();
      break;
    case 's':
      savedColumn = cursorColumn;
      savedRow = cursorRow;
      break;
    case 'u':
      cursorColumn = savedColumn;
      cursorRow = savedRow;
      localUpdateCursor();
      keepCursorInWindow();  // saved under an earlier window, perhaps
      break;
    case 'J':
      localClearWindow();
      break;
    case 'K':
      clearToEndOfLine();
      break;
    case 'm':
      setAttributes();
      break;
    case 'n':
      reportCursorPosition(cursorColumn, cursorRow);
      break;
    default:
      normalByte(byte);  // not a sequence we know: drawn
      break;
  }
}

void LocalScreen::localPutChar(std::uint8_t byte) {
  // Without a window there is nowhere to draw.
  if (!windowUsable()) return;
  keepCursorInWindow();
  switch (ansiParseState) {
    case 1:
      afterEscape(byte);
      break;
    case 2:
      inSequence(byte);
      break;
    default:
      ansiParseState = 0;
      normalByte(byte);
      break;
  }
}

void LocalScreen::localWrite(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (ansiParseState == 0 && kPlain[bytes[i]] && windowUsable()) {
      std::size_t end = i + 1;
      while (end < size && kPlain[bytes[end]]) ++end;
      keepCursorInWindow();
      drawRun(bytes + i, end - i);
      i = end;
    } else {
      localPutChar(bytes[i++]);
    }
  }
}

}  // namespace tavrin
