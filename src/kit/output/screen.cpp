#include "kit/output/screen.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>

namespace tavrin {

namespace {

constexpr std::uint8_t kBel = 7, kBs = 8, kTab = 9, kLf = 10, kFf = 12, kCr = 13, kEsc = 27;
constexpr std::int16_t kMaxCsiParams = 10;
constexpr std::int16_t kCsiValueLimit = 199;
constexpr std::uint16_t kPageSize = kScreenColumns * kScreenRows * 2;  // bytes per page
constexpr std::uint16_t kCurrentPageStart = 0;
// fastText reads a token without looking for the end while this many bytes are left; a
// sequence longer than kLongestFastSequence goes to the byte machine.
constexpr std::ptrdiff_t kSlack = 128, kLongestFastSequence = 64;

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

namespace {

// n cells of blank from cell on, four at a time as one word (a cell by cell fill of the
// two-byte cells is not made into wide stores).
void fillCells(TextCell* cell, std::size_t n, TextCell blank) {
  std::uint16_t one;
  std::memcpy(&one, &blank, sizeof one);
  const std::uint64_t four = one * 0x0001000100010001ULL;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) std::memcpy(static_cast<void*>(cell + i), &four, sizeof four);
  for (; i < n; ++i) cell[i] = blank;
}

}  // namespace

void LocalScreen::blankRow(int row, int left, int right) {
  TextCell blank{' ', static_cast<std::uint8_t>(localAttribute)};
  fillCells(&image_.at(row, left), static_cast<std::size_t>(right - left + 1), blank);
}

void LocalScreen::localClearWindow() {
  if (!windowUsable()) return;
  if (windowLeft == 1 && windowRight == kScreenColumns) {
    // Whole rows are contiguous in the image: one fill.
    fillCells(&image_.at(windowTop, 1), static_cast<std::size_t>(windowBottom - windowTop + 1) * kScreenColumns,
              TextCell{' ', static_cast<std::uint8_t>(localAttribute)});
  } else {
    for (int row = windowTop; row <= windowBottom; ++row) blankRow(row, windowLeft, windowRight);
  }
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

// The same work as localPutChar byte by byte. In state 0 the text goes through
// fastText, which takes whole runs of characters and whole ESC [ sequences at a time;
// what it leaves (a sequence split across texts, an unusual one, state 1) goes through
// the byte state machine. No step moves the cursor out of the window; only an event (a
// beep, a report to the caller) may change the screen from outside, so the checks are
// made again after one.
void LocalScreen::localWrite(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  if (size == 0 || !windowUsable()) return;
  if (ansiParseState < 0 || ansiParseState > 2) ansiParseState = 0;
  keepCursorInWindow();
  refreshSgrTable();
  eventFired_ = false;
  std::size_t i = 0;
  while (i < size) {
    if (ansiParseState == 0) {
      i = size - i > static_cast<std::size_t>(kSlack) ? fastText<false>(bytes, i, size) : fastText<true>(bytes, i, size);
    } else if (ansiParseState == 2) {
      CsiState csi = loadCsi();
      i = continueSequence(csi, bytes, i, size);
    } else {
      afterEscape(bytes[i]);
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

namespace {

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load8(const std::uint8_t* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The high bit of every byte of word that is below 28, where all the controls lie.
constexpr std::uint64_t bytesBelow28(std::uint64_t word) {
  return ~(((word & ~kHighBits) + kEachByte * (0x80 - 28)) | word) & kHighBits;
}

// What a byte does when it ends an ESC [ sequence that fastText read whole.
enum class Final : std::uint8_t {
  other,     // left to finalByte (J, n, and bytes that are drawn)
  inside,    // "?": not a final byte; the byte machine goes on
  move,      // H f A B C D
  sgr,       // m
  modeSet,   // h
  save,      // s
  restore,   // u
  eraseLine  // K
};

struct FinalRule {
  Final kind = Final::other;
  std::int8_t rowSign = 0, colSign = 0;
  bool absolute = false;  // H and f count from the window's corner
};

constexpr std::array<FinalRule, 256> makeFinalRules() {
  std::array<FinalRule, 256> rules{};
  rules['?'].kind = Final::inside;
  rules['H'] = rules['f'] = {Final::move, 1, 1, true};
  rules['A'] = {Final::move, -1, 0, false};
  rules['B'] = {Final::move, 1, 0, false};
  rules['C'] = {Final::move, 0, 1, false};
  rules['D'] = {Final::move, 0, -1, false};
  rules['m'].kind = Final::sgr;
  rules['h'].kind = Final::modeSet;
  rules['s'].kind = Final::save;
  rules['u'].kind = Final::restore;
  rules['K'].kind = Final::eraseLine;
  return rules;
}
constexpr std::array<FinalRule, 256> kFinalRules = makeFinalRules();

// Four characters as four cells of attribute attrLanes (the attribute in the high byte of
// each 16-bit lane), the cell layout of a little-endian machine.
constexpr std::uint64_t fourCells(std::uint32_t chars, std::uint64_t attrLanes) {
  std::uint64_t lanes = chars;
  lanes = (lanes | (lanes << 16)) & 0x0000FFFF0000FFFFULL;
  lanes = (lanes | (lanes << 8)) & 0x00FF00FF00FF00FFULL;
  return lanes | attrLanes;
}

// For n cells of eight written, the lanes of the first four and of the last four.
constexpr std::array<std::array<std::uint64_t, 2>, 9> makeCellMasks() {
  std::array<std::array<std::uint64_t, 2>, 9> masks{};
  for (unsigned n = 0; n <= 8; ++n)
    for (unsigned lane = 0; lane < n; ++lane)
      masks[n][lane / 4] |= std::uint64_t{0xFFFF} << (16 * (lane % 4));
  return masks;
}
constexpr auto kCellMasks = makeCellMasks();
constexpr bool kCellsLittleEndian = std::endian::native == std::endian::little &&
                                    sizeof(TextCell) == 2 && offsetof(TextCell, attr) == 1;

constexpr int swapColours(int a) { return (a & 0x88) | ((a & 0x07) * 16) | ((a & 0x70) / 16); }

}  // namespace

// The window's rows (whole rows) turned so that the row `shift` rows down comes first.
void LocalScreen::unwindRing(int shift) {
  alignas(TextCell) unsigned char held[sizeof(TextCell) * kScreenColumns * kScreenRows];
  TextCell* const first = &image_.at(windowTop, 1);
  const auto moved = static_cast<std::size_t>(shift) * kScreenColumns;
  const auto kept = static_cast<std::size_t>(windowBottom - windowTop + 1) * kScreenColumns - moved;
  std::memcpy(held, first, moved * sizeof(TextCell));
  std::memmove(static_cast<void*>(first), first + moved, kept * sizeof(TextCell));
  std::memcpy(static_cast<void*>(first + kept), held, moved * sizeof(TextCell));
}

void LocalScreen::refreshSgrTable() {
  const int mono = monoAdapter == 1;
  if (sgrBuiltMono_ == mono && sgrBuiltFor_ == colourMap) return;
  sgrAnd_.fill(0xFF);
  sgrOr_.fill(0);
  sgrAnd_[0] = 0, sgrOr_[0] = 7;
  sgrOr_[1] = 0x08;
  sgrOr_[5] = 0x80;
  if (!mono) {
    for (std::size_t c = 0; c < 8; ++c) {
      sgrAnd_[30 + c] = 0xF8, sgrOr_[30 + c] = static_cast<std::uint8_t>(colourMap[c] & 0xFF);
      sgrAnd_[40 + c] = 0x8F, sgrOr_[40 + c] = static_cast<std::uint8_t>((colourMap[c] * 16) & 0xFF);
    }
  }
  sgrBuiltFor_ = colourMap;
  sgrBuiltMono_ = mono;
}

// One SGR parameter on attr, as setAttributes does it.
inline int LocalScreen::applySgr(int attr, int n) const {
  const auto at = static_cast<std::size_t>(std::min(n, 63));
  const int masked = (attr & sgrAnd_[at]) | sgrOr_[at];
  return n == 7 ? swapColours(attr) : masked;
}

// State 0 work on bytes from i, with the cursor, attribute and sequence counters in locals
// while it runs. Returns where it stopped: at the end, after a byte it handed to
// normalByte or finalByte (which may fire an event or change the state), or inside a
// sequence it left to the byte machine (state 2, with the sequence's state stored as far
// as it was read). Unchecked, it runs only while kSlack bytes are left, so that a token
// can be read without looking for the end of the text.
template <bool kChecked>
std::size_t LocalScreen::fastText(const std::uint8_t* bytes, std::size_t i, std::size_t size) {
  const int top = windowTop, bottom = windowBottom, left = windowLeft, right = windowRight;
  int row = cursorRow, col = cursorColumn, attr = localAttribute;
  int value = csiValue, seen = csiDigitSeen, count = csiCount;
  // A sequence read here stores its parameters but leaves the 1s after them to sync.
  bool paramsPending = false;
  // A window of whole rows scrolls as a ring while this runs: `shift` rows have gone off
  // its top, and rowAt says where each of its rows lies in the image now. The rows are put
  // back in order once, on the way out, instead of being moved at every line.
  const bool ring = left == 1 && right == kScreenColumns;
  const int height = bottom - top + 1;
  int shift = 0;
  // Where each row of the window starts in the image, turned with the ring.
  std::array<TextCell*, kScreenRows + 1> rowAt;
  for (int r = top; r <= bottom; ++r) rowAt[static_cast<std::size_t>(r)] = &image_.at(r, 1);
  const auto sync = [&] {
    if (shift != 0) {
      unwindRing(shift);
      shift = 0;
    }
    if (paramsPending)
      std::fill(csiParams.begin() + count, csiParams.end(), std::int16_t{1});
    cursorRow = static_cast<std::int16_t>(row);
    cursorColumn = static_cast<std::int16_t>(col);
    localAttribute = static_cast<std::int16_t>(attr);
    csiValue = static_cast<std::int16_t>(value);
    csiDigitSeen = static_cast<std::int16_t>(seen);
    csiCount = static_cast<std::int16_t>(count);
  };
  const auto nextLine = [&] {
    if (++row > bottom) {
      row = bottom;
      if (ring) {
        shift = shift + 1 == height ? 0 : shift + 1;
        TextCell* const cell = rowAt[static_cast<std::size_t>(top)];
        std::copy(rowAt.begin() + top + 1, rowAt.begin() + bottom + 1, rowAt.begin() + top);
        rowAt[static_cast<std::size_t>(bottom)] = cell;
        std::fill(cell, cell + kScreenColumns, TextCell{' ', static_cast<std::uint8_t>(attr)});
      } else {
        localAttribute = static_cast<std::int16_t>(attr);
        localScrollUp();
      }
    }
  };
  const std::uint8_t* const end = bytes + size;
  const std::uint8_t* const stop = kChecked ? end : end - kSlack;
  const std::uint8_t* at = bytes + i;
  while (at < stop) {
    const std::uint8_t byte = *at;
    if (kPlain[byte]) {
      TextCell* cell = rowAt[static_cast<std::size_t>(row)] + (col - 1);
      const auto a = static_cast<std::uint8_t>(attr);
      std::size_t room = static_cast<std::size_t>(right - col + 1);
      if (kChecked) room = std::min(room, static_cast<std::size_t>(end - at));
      std::size_t n = 0;
      if ((kChecked && at + 1 == end) || !kPlain[at[1]] || col == right) {
        *cell = TextCell{byte, a};  // one character, as between cursor moves
        n = 1;
      } else if (!kChecked && kCellsLittleEndian && cell + 8 <= image_.cells.data() + image_.cells.size()) {
        // Up to eight characters without a branch on how many: the cells after them are
        // written back as they were.
        const std::uint64_t word = load8(at);
        const std::uint64_t low = bytesBelow28(word);
        n = std::min<std::size_t>(low == 0 ? 8 : static_cast<unsigned>(std::countr_zero(low)) / 8, room);
        const std::uint64_t attrLanes = a * 0x0100010001000100ULL;
        std::uint64_t cells[2];
        std::memcpy(cells, cell, sizeof cells);
        for (std::size_t half = 0; half < 2; ++half) {
          const std::uint64_t mask = kCellMasks[n][half];
          const auto chars = static_cast<std::uint32_t>(word >> (32 * half));
          cells[half] = (cells[half] & ~mask) | (fourCells(chars, attrLanes) & mask);
        }
        std::memcpy(cell, cells, sizeof cells);
      }
      if (n < room && kPlain[at[n]]) {
        // A longer run: the rest up to the end of the window's row, eight at a time while
        // no byte can be a control.
        for (; n + 8 <= room && bytesBelow28(load8(at + n)) == 0; n += 8)
          for (std::size_t k = n; k < n + 8; ++k) cell[k] = TextCell{at[k], a};
        for (; n < room && kPlain[at[n]]; ++n) cell[n] = TextCell{at[n], a};
      }
      at += n;
      col += static_cast<int>(n);
      if (col > right) {
        col = left;
        nextLine();
      }
      continue;
    }
    if (byte != kEsc) {
      switch (byte) {
        case kCr:
          col = left;
          break;
        case kLf:
          nextLine();
          break;
        case kBs:
          if (col > left) --col;
          break;
        case kTab:
          col = std::min(col / 8 * 8 + 8, right);
          break;
        default:  // BEL, FF
          sync();
          normalByte(byte);
          return static_cast<std::size_t>(at + 1 - bytes);
      }
      ++at;
      continue;
    }
    if (kChecked && at + 1 == end) {
      ansiParseState = 1;
      ++at;
      break;
    }
    if (at[1] != '[') {  // ESC before anything but "[" is dropped
      ++at;
      continue;
    }

    // ESC [, read here while its parameters have at most three digits and it is not too
    // long; anything else goes on in the byte machine from where this stopped.
    paramsPending = true;
    value = seen = count = 0;
    int sgrAttr = attr;
    const std::uint8_t* q = at + 2;
    const auto leaveToByteMachine = [&] {
      ansiParseState = 2;
      sync();
      return static_cast<std::size_t>(q - bytes);
    };
    std::uint8_t c;
    if (kChecked && q == end) return leaveToByteMachine();
    for (;;) {
      c = *q;
      if (static_cast<unsigned>(c - '0') <= 9) {
        value = c - '0';
        seen = 1;
        if (kChecked && ++q == end) return leaveToByteMachine();
        if (!kChecked) ++q;
        c = *q;
        if (static_cast<unsigned>(c - '0') <= 9) {
          value = value * 10 + (c - '0');
          if (kChecked && ++q == end) return leaveToByteMachine();
          if (!kChecked) ++q;
          c = *q;
          if (static_cast<unsigned>(c - '0') <= 9) {
            value = value * 10 + (c - '0');
            if (kChecked && ++q == end) return leaveToByteMachine();
            if (!kChecked) ++q;
            c = *q;
            if (static_cast<unsigned>(c - '0') <= 9) return leaveToByteMachine();  // 199 rule
          }
        }
      }
      if (c != ';') break;
      if (seen) {
        if (count == kMaxCsiParams) return leaveToByteMachine();
        csiParams[static_cast<std::size_t>(count++)] = static_cast<std::int16_t>(value);
        sgrAttr = applySgr(sgrAttr, value);
        value = seen = 0;
      }
      if (kChecked ? ++q == end : ++q - at > kLongestFastSequence) return leaveToByteMachine();
    }
    const FinalRule rule = kFinalRules[c];
    if (rule.kind == Final::inside) return leaveToByteMachine();
    const bool stores = rule.kind == Final::move || rule.kind == Final::sgr;
    if (stores && seen && count < kMaxCsiParams) {
      csiParams[static_cast<std::size_t>(count++)] = static_cast<std::int16_t>(value);
      if (rule.kind == Final::sgr) sgrAttr = applySgr(sgrAttr, value);
      value = seen = 0;
    }
    at = q + 1;
    switch (rule.kind) {
      case Final::move: {
        const int p = count < 1 || csiParams[0] == 0 ? 1 : csiParams[0];
        if (rule.absolute) {
          const int pq = count < 2 || csiParams[1] == 0 ? 1 : csiParams[1];
          row = std::min(p + top - 1, bottom);
          col = std::min(pq + left - 1, right);
        } else {  // branch-free: the moves come in any order
          row = std::clamp(row + rule.rowSign * p, top, bottom);
          col = std::clamp(col + rule.colSign * p, left, right);
        }
        break;
      }
      case Final::sgr:
        if (count == 0) {  // ESC [ m: reset
          csiParams[0] = 0;
          count = 1;
          attr = 7;
        } else {
          attr = sgrAttr;
        }
        break;
      case Final::modeSet:
        break;
      case Final::save:
        savedColumn = static_cast<std::int16_t>(col);
        savedRow = static_cast<std::int16_t>(row);
        break;
      case Final::restore:
        row = std::clamp<int>(savedRow, top, bottom);
        col = std::clamp<int>(savedColumn, left, right);
        break;
      case Final::eraseLine: {
        TextCell* cell = rowAt[static_cast<std::size_t>(row)] + (col - 1);
        std::fill(cell, cell + (right - col + 1), TextCell{' ', static_cast<std::uint8_t>(attr)});
        break;
      }
      default:
        sync();
        finalByte(c, 1, loadCsi());
        return static_cast<std::size_t>(at - bytes);
    }
  }
  sync();
  return static_cast<std::size_t>(at - bytes);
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
