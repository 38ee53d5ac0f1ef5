/*
 * Runs terminal output through libvterm and reads the resulting screen back for assertions. Bytes
 * enter through feed, directly or after conversion from CP437, and libvterm calls back during that
 * write to record cursor moves, mode changes, bells and replies in the reader. Cell contents are
 * not mirrored: the query methods fetch them from libvterm on demand, through one bounds-checked
 * helper that turns 1-based positions into libvterm's 0-based ones.
 */
#include "support/vterm_screen.h"

#include <vterm.h>

#include <stdexcept>
#include <utility>

#include "platform/cp437.h"

namespace tavrin::test {

// Stays outside the unnamed namespace below, because the reader befriends this name in
// tavrin::test. Each callback gets the reader back through the user pointer registered in the
// constructor.
struct VTermCallbacks {
  static int moveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    auto* self = static_cast<VTermScreenReader*>(user);
    self->cursorRow_ = pos.row + 1;
    self->cursorColumn_ = pos.col + 1;
    self->cursorVisible_ = visible != 0;
    return 1;
  }
  // Returning 1 accepts the change; on 0 libvterm would not store the new property value.
  static int termProp(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<VTermScreenReader*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = value->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->altScreen_ = value->boolean != 0;
    return 1;
  }
  static int bell(void* user) {
    ++static_cast<VTermScreenReader*>(user)->bells_;
    return 1;
  }
  // Appends, since several replies can gather before takeReplies collects them.
  static void output(const char* bytes, size_t length, void* user) {
    static_cast<VTermScreenReader*>(user)->replies_.append(bytes, length);
  }
};

namespace {

// The entries are positional and must follow the field order of VTermScreenCallbacks.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,                        // damage
    nullptr,                        // moverect
    &VTermCallbacks::moveCursor,    // movecursor
    &VTermCallbacks::termProp,      // settermprop
    &VTermCallbacks::bell,          // bell
    nullptr,                        // resize
    nullptr,                        // sb_pushline
    nullptr,                        // sb_popline
};

// On a 25 by 80 screen, (25, 80) reads libvterm's cell (24, 79), while row 0 or column 81 throws.
VTermScreenCell cellAt(const VTermScreen* screen, int rows, int columns, int row, int column) {
  if (row < 1 || row > rows || column < 1 || column > columns) {
    throw std::out_of_range("VTermScreenReader: no cell at " + std::to_string(row) + "," +
                            std::to_string(column));
  }
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &cell);
  return cell;
}

// The default test comes first because a default colour also carries an indexed or RGB value,
// which would otherwise be reported as if the program had chosen it.
TermColour colourOf(const VTermColor& c) {
  TermColour out;
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = TermColour::Kind::Indexed;
    out.index = c.indexed.idx;
  } else {
    out.kind = TermColour::Kind::Rgb;
    out.red = c.rgb.red;
    out.green = c.rgb.green;
    out.blue = c.rgb.blue;
  }
  return out;
}

}  // namespace

// libvterm keeps this pointer for its callbacks, so the reader must stay at one address. The
// callbacks and alternate screen are set up before the reset that readies the screen for use.
VTermScreenReader::VTermScreenReader(int rows, int columns)
    : rows_(rows), columns_(columns), vt_(vterm_new(rows, columns)) {
  if (vt_ == nullptr) throw std::runtime_error("vterm_new failed");
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &VTermCallbacks::output, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

// Frees screen_ too, which belongs to vt_.
VTermScreenReader::~VTermScreenReader() { vterm_free(vt_); }

// Parser state lasts between calls, so an escape sequence or UTF-8 character may be split across
// two feeds.
void VTermScreenReader::feed(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

void VTermScreenReader::feedCp437(std::string_view bytes) {
  std::string utf8;
  for (char c : bytes) {
    // Where char is signed, DBh would be negative and pass the ASCII test below; unsigned, it
    // becomes U+2588, sent as E2 96 88.
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      utf8 += utf8FromCodePoint(cp437Glyph(byte));
    }
  }
  feed(utf8);
}

std::string VTermScreenReader::takeReplies() { return std::exchange(replies_, {}); }

char32_t VTermScreenReader::glyph(int row, int column) const {
  const auto cell = cellAt(screen_, rows_, columns_, row, column);
  return cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]);
}

std::string VTermScreenReader::cellText(int row, int column) const {
  const auto cell = cellAt(screen_, rows_, columns_, row, column);
  if (cell.chars[0] == 0) return " ";
  std::string out;
  // A full cell has no terminating zero, so the array size bounds the loop as well.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    out += utf8FromCodePoint(static_cast<char32_t>(cell.chars[i]));
  }
  return out;
}

std::string VTermScreenReader::rowText(int row) const {
  std::string out;
  for (int column = 1; column <= columns_; ++column) {
    const auto cell = cellAt(screen_, rows_, columns_, row, column);
    if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;  // right half of a wide glyph
    out += cellText(row, column);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string VTermScreenReader::screenText() const {
  std::string out;
  for (int row = 1; row <= rows_; ++row) {
    if (row > 1) out += '\n';
    out += rowText(row);
  }
  return out;
}

// Searches row by row, so text wrapped onto the next row is not found, nor are trailing spaces
// that rowText trimmed.
bool VTermScreenReader::contains(std::string_view utf8) const {
  for (int row = 1; row <= rows_; ++row) {
    if (rowText(row).find(utf8) != std::string::npos) return true;
  }
  return false;
}

TermColour VTermScreenReader::foreground(int row, int column) const {
  return colourOf(cellAt(screen_, rows_, columns_, row, column).fg);
}

TermColour VTermScreenReader::background(int row, int column) const {
  return colourOf(cellAt(screen_, rows_, columns_, row, column).bg);
}

bool VTermScreenReader::bold(int row, int column) const {
  return cellAt(screen_, rows_, columns_, row, column).attrs.bold != 0;
}

bool VTermScreenReader::blink(int row, int column) const {
  return cellAt(screen_, rows_, columns_, row, column).attrs.blink != 0;
}

bool VTermScreenReader::reverse(int row, int column) const {
  return cellAt(screen_, rows_, columns_, row, column).attrs.reverse != 0;
}

// Underline is a style number rather than a flag, so nonzero covers single, double and curly.
bool VTermScreenReader::underline(int row, int column) const {
  return cellAt(screen_, rows_, columns_, row, column).attrs.underline != 0;
}

}  // namespace tavrin::test
