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
  std::string digits = std::to_string(value);
  if (digits.size() < 2) return std::string(1, '0') + digits;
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
  cursorRow = std::clamp(cursorRow, windowTop, windowBottom);
  cursorColumn = std::clamp(cursorColumn, windowLeft, windowRight);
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
  if (!events_) return;
  localUpdateCursor();  // the world outside may look at the screen
  eventFired_ = true;
  events_->reportToCaller("\x1b[" + twoDigits(row) + ";" + twoDigits(column) + "R");
}

void LocalScreen::beep() {
  if (!events_) return;
  localUpdateCursor();
  eventFired_ = true;
  events_->beep();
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
  if (cursorColumn > windowRight) {
    cursorColumn = windowLeft;
    lineFeed();
  }
}

void LocalScreen::drawCharacter(std::uint8_t byte) {
  image_.at(cursorRow, cursorColumn) = TextCell{byte, static_cast<std::uint8_t>(localAttribute)};
  advanceColumns(1);
}

void LocalScreen::normalByte(std::uint8_t byte) {
  switch (byte) {
    case kBel:
      beep();
      break;
    case kBs:
      if (cursorColumn > windowLeft) --cursorColumn;
      break;
    case kTab:
      cursorColumn = std::min<std::int16_t>(static_cast<std::int16_t>(cursorColumn / 8 * 8 + 8),
                                            windowRight);
      break;
    case kLf:
      lineFeed();
      break;
    case kFf:
      localAttribute = 7;
      localClearWindow();
      break;
    case kCr:
      cursorColumn = windowLeft;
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
    saveCsi(freshCsi());
    ansiParseState = 2;
    return;
  }
  ansiParseState = 0;
  normalByte(byte);
}

LocalScreen::CsiState LocalScreen::freshCsi() {
  csiParams.fill(1);  // a missing parameter counts as 1
  return CsiState{};
}

LocalScreen::CsiState LocalScreen::loadCsi() const { return {csiValue, csiDigitSeen, csiCount}; }

void LocalScreen::saveCsi(const CsiState& csi) {
  csiValue = csi.value;
  csiDigitSeen = csi.digitSeen;
  csiCount = csi.count;
}

std::int16_t LocalScreen::storeParameter(CsiState& csi) {
  if (csi.count < kMaxCsiParams && csi.digitSeen) {
    csiParams[static_cast<std::size_t>(csi.count++)] = csi.value;
    csi.value = 0;
    csi.digitSeen = 0;
  }
  return csiParams[0] == 0 ? std::int16_t{1} : csiParams[0];
}

// One byte inside ESC [ on the parse state csi; true when it ended the sequence. The
// state is written back before the sequence acts.
inline bool LocalScreen::sequenceByte(CsiState& csi, std::uint8_t byte) {
  const unsigned digit = static_cast<unsigned>(byte - '0');
  if (digit <= 9) {
    if (csi.value < kCsiValueLimit) {
      csi.value = static_cast<std::int16_t>(csi.value * 10 + static_cast<int>(digit));
      csi.digitSeen = 1;
      return false;
    }
    saveCsi(csi);
    ansiParseState = 0;
    normalByte(byte);  // too long a parameter: drawn
    return true;
  }
  if (byte == ';') {
    storeParameter(csi);
    return false;
  }
  if (byte == '?') return false;
  std::int16_t p = 1;
  switch (byte) {
    case 'H': case 'f': case 'A': case 'B': case 'C': case 'D':
      p = storeParameter(csi);
      break;
    case 'm':
      storeParameter(csi);
      if (csi.count == 0) {  // ESC [ m: reset
        csiParams[0] = 0;
        csi.count = 1;
      }
      break;
    default:
      break;
  }
  saveCsi(csi);
  ansiParseState = 0;
  finalByte(byte, p, csi);
  return true;
}

void LocalScreen::inSequence(std::uint8_t byte) {
  CsiState csi = loadCsi();
  if (!sequenceByte(csi, byte)) saveCsi(csi);
}

void LocalScreen::finalByte(std::uint8_t byte, std::int16_t p, const CsiState& csi) {
  switch (byte) {
    case 'h':
      break;
    case 'H':
    case 'f': {
      const std::int16_t q = csiParams[1] == 0 ? std::int16_t{1} : csiParams[1];
      cursorRow =
          std::min<std::int16_t>(static_cast<std::int16_t>(p + windowTop - 1), windowBottom);
      cursorColumn =
          std::min<std::int16_t>(static_cast<std::int16_t>(q + windowLeft - 1), windowRight);
      break;
    }
    case 'A':
      cursorRow = std::max<std::int16_t>(static_cast<std::int16_t>(cursorRow - p), windowTop);
      break;
    case 'B':
      cursorRow = std::min<std::int16_t>(static_cast<std::int16_t>(cursorRow + p), windowBottom);
      break;
    case 'C':
      cursorColumn =
          std::min<std::int16_t>(static_cast<std::int16_t>(cursorColumn + p), windowRight);
      break;
    case 'D':
      cursorColumn = std::max<std::int16_t>(static_cast<std::int16_t>(cursorColumn - p), windowLeft);
      break;
    case 's':
      savedColumn = cursorColumn;
      savedRow = cursorRow;
      break;
    case 'u':
      cursorColumn = savedColumn;
      cursorRow = savedRow;
      keepCursorInWindow();  // saved under an earlier window, perhaps
      break;
    case 'J':
      localClearWindow();
      break;
    case 'K':
      blankRow(cursorRow, cursorColumn, windowRight);
      break;
    case 'm':
      setAttributes(csi);
      break;
    case 'n':
      reportCursorPosition(cursorColumn, cursorRow);
      break;
    default:
      normalByte(byte);  // not a sequence we know: drawn
      break;
  }
}

void LocalScreen::setAttributes(const CsiState& csi) {
  const bool mono = monoAdapter == 1;
  int a = localAttribute;
  for (std::size_t i = 0; i < static_cast<std::size_t>(csi.count); ++i) {
    const int n = csiParams[i];
    if (n == 0) {
      a = 7;
    } else if (n == 1) {
      a |= 0x08;  // bright
    } else if (n == 5) {
      a |= 0x80;  // blink
    } else if (n == 7) {
      a = (a & 0x88) | ((a & 0x07) * 16) | ((a & 0x70) / 16);  // swap the colours
    } else if (n >= 30 && n <= 37 && !mono) {
      a = (a & 0xF8) | colourMap[static_cast<std::size_t>(n - 30)];
    } else if (n >= 40 && n <= 47 && !mono) {
      a = (a & 0x8F) | (colourMap[static_cast<std::size_t>(n - 40)] * 16);
    }
    a &= 0xFF;
  }
  localAttribute = static_cast<std::int16_t>(a);
}

// The cursor bookkeeping (offset and the image's cursor) is brought up to date once, when
// the bytes have been taken, and before any event.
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
  eventFired_ = false;
  localUpdateCursor();
}

// The same work as localPutChar byte by byte, taken a token at a time: a run of plain
// characters, a whole ESC [ sequence, or one control. No token moves the cursor out of
// the window; only an event (a beep, a report to the caller) may change the screen from
// outside, so the checks are made again after one.
void LocalScreen::localWrite(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  if (size == 0 || !windowUsable()) return;
  if (ansiParseState < 0 || ansiParseState > 2) ansiParseState = 0;
  keepCursorInWindow();
  eventFired_ = false;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t byte = bytes[i];
    if (ansiParseState == 0 && kPlain[byte]) {
      // Plain characters, up to the end of the window's row.
      TextCell* cell = &image_.at(cursorRow, cursorColumn);
      const auto attr = static_cast<std::uint8_t>(localAttribute);
      const std::size_t room = std::min<std::size_t>(
          static_cast<std::size_t>(windowRight - cursorColumn + 1), size - i);
      std::size_t n = 0;
      do {
        cell[n] = TextCell{bytes[i + n], attr};
        ++n;
      } while (n < room && kPlain[bytes[i + n]]);
      i += n;
      advanceColumns(static_cast<int>(n));
      continue;
    }
    if (ansiParseState == 0 && byte == kEsc && i + 1 < size && bytes[i + 1] == '[') {
      ansiParseState = 2;
      CsiState csi = freshCsi();
      i = continueSequence(csi, bytes, i + 2, size);
    } else if (ansiParseState == 2) {
      CsiState csi = loadCsi();
      i = continueSequence(csi, bytes, i, size);
    } else {
      if (ansiParseState == 1)
        afterEscape(byte);
      else
        normalByte(byte);
      ++i;
    }
    if (eventFired_) {
      eventFired_ = false;
      if (!windowUsable()) return;
      keepCursorInWindow();
    }
  }
  localUpdateCursor();
}

// The parse counters stay in a local while the sequence runs (cell writes through byte
// pointers would otherwise make the compiler reload them at every byte).
std::size_t LocalScreen::continueSequence(CsiState& csi, const std::uint8_t* bytes, std::size_t i,
                                          std::size_t size) {
  for (; i < size; ++i)
    if (sequenceByte(csi, bytes[i])) return i + 1;
  saveCsi(csi);
  return i;
}

}  // namespace tavrin
