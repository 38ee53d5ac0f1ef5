#include <algorithm>
#include <array>
#include <string>
#include <vector>
#include <span>

#include "kit/comm/comm.h"
#include "kit/output/output_room.h"
#include "tavrin/output.h"
#include "tavrin/session.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kPipe = '|';
constexpr char kBackquote = '`';

constexpr std::array<const char*, 8> kBackgroundCodes = {"40;", "44;", "42;", "46;",
                                                         "41;", "45;", "43;", "47;"};
constexpr std::array<const char*, 8> kForegroundCodes = {"30m", "34m", "32m", "36m",
                                                         "31m", "35m", "33m", "37m"};

bool isForeground(int colour) { return colour >= 0 && colour <= 15; }

// The foreground a back-quote code selects, or -1 for a character outside the table.
int backquoteColour(char code) {
  if (code >= '1' && code <= '9') return code - '0';
  switch (code) {
    case '0': return 10;
    case '!': return 11;
    case '@': return 12;
    case '#': return 13;
    case '$': return 14;
    case '%': return 15;
    default: return -1;
  }
}

struct Colour {
  std::int16_t foreground, background, blink;
  int sum() const { return foreground + background + blink; }
};

Colour currentColour(const Session& s) {
  return {s.currentForeground, s.currentBackground, s.currentBlink};
}

void restoreColour(Session& s, const Colour& saved) {
  if (saved.sum() != currentColour(s).sum())
    setColour(s, saved.foreground, saved.background, saved.blink);
}

void writeBoth(Session& s, std::string_view piece) {
  localWrite(s, piece);
  commSend(s, piece);
}

// The number of a pipe code, read from after the opening pipe to the closing one. Digits
// alone, the usual code, are their own value; anything else is read as a number would be.
std::int16_t pipeColour(std::string_view code) {
  const std::string_view digits = code.substr(0, code.size() - 1);
  if (!digits.empty() && digits.size() <= 2 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return static_cast<std::int16_t>(value);
  }
  return roundToInt16(readNumber(code));
}

// The pipe codes, "|2|" or "|10|": the colour lasts to the next code or the end of the
// text. An opening pipe with no closing pipe within three places ends the output there.
void printPipeCoded(Session& s, std::string_view text) {
  constexpr auto npos = std::string_view::npos;
  std::size_t a = text.find(kPipe);
  if (a == npos) return;
  writeBoth(s, text.substr(0, a));
  while (true) {
    std::size_t b = text.find(kPipe, a + 1);
    if (b == npos || b - a > 3) return;
    auto colour = pipeColour(text.substr(a + 1, b - a));
    std::size_t next = text.find(kPipe, b + 1);
    setColour(s, colour, 0, 0);
    writeBoth(s, text.substr(b + 1, (next == npos ? text.size() : next) - b - 1));
    if (next == npos) return;
    a = next;
  }
}

}  // namespace

// An out-of-range foreground gives no sequence at all (and leaves the builder's belief
// about the terminal alone): a sequence without its final "m" would swallow what follows.
std::string buildColourSequence(Session& s, std::int16_t foreground, std::int16_t background,
                                std::int16_t blink) {
  if (!isForeground(foreground)) return {};
  std::string sequence{kEsc, '['};
  bool reset = false;
  if (blink != s.output.lastBlinkSent) {
    sequence += blink == 1 ? "0;5;" : "0;";
    reset = true;
  }
  s.output.lastBlinkSent = blink;
  if (foreground >= 8)
    sequence += "1;";
  else if (!reset)
    sequence += "0;";
  if (background != s.output.lastBackgroundSent && background >= 0 && background <= 7)
    sequence += kBackgroundCodes[static_cast<std::size_t>(background)];
  s.output.lastBackgroundSent = background;
  sequence += kForegroundCodes[static_cast<std::size_t>(foreground % 8)];
  return sequence;
}

void translateBackquoteCodes(Session& s, std::string& text) {
  constexpr auto npos = std::string::npos;
  std::size_t pos = text.find(kBackquote);
  if (pos == npos) return;
  const Colour saved = currentColour(s);
  const bool ansi = s.ansiMode == s.kitTrue;
  // A back-quote as the last character that is not a blank is shown as text.
  const std::size_t lastNonBlank = text.find_last_not_of(' ');
  auto isCode = [&](std::size_t at) { return at != npos && at != lastNonBlank; };

  std::string result;
  if (!isCode(pos)) {
    result = text;
  } else {
    result = text.substr(0, pos);
    int colour = 0;
    while (true) {
      int selected = backquoteColour(text[pos + 1]);
      if (selected >= 0) colour = selected;
      if (ansi) result += buildColourSequence(s, static_cast<std::int16_t>(colour), 0, 0);
      // The code character itself may be the next code's back-quote.
      std::size_t next = text.find(kBackquote, pos + 1);
      if (!isCode(next)) {
        result += text.substr(pos + 2);
        break;
      }
      if (next > pos + 2) result += text.substr(pos + 2, next - pos - 2);
      pos = next;
    }
  }
  if (ansi) result += buildColourSequence(s, saved.foreground, saved.background, saved.blink);
  text = std::move(result);
}

void printCoded(Session& s, std::string_view text, bool newline) {
  const Colour saved = currentColour(s);
  if (text.find(kBackquote) != std::string_view::npos) {
    std::string translated(text);
    translateBackquoteCodes(s, translated);
    writeBoth(s, translated);
  } else {
    printPipeCoded(s, text);
  }
  if (newline) writeBoth(s, s.crlf);
  restoreColour(s, saved);
}

void gotoXY(Session& s, std::int16_t row, std::int16_t column) {
  row = std::clamp<std::int16_t>(row, 1, kScreenRows);
  column = std::clamp<std::int16_t>(column, 1, kScreenColumns);
  s.output.screen.cursorColumn = column;
  s.output.screen.cursorRow = row;
  std::string sequence = std::string{kEsc, '['} + std::to_string(row) + ";" +
                         std::to_string(column) + "H";
  commSend(s, sequence);
  localWrite(s, sequence);
}

void vprintCodes(Session& s, std::string_view format, std::span<const FormatArg> args, bool newline) {
  // The whole format is read before anything is printed: a format it cannot read prints
  // nothing and leaves the colour alone.
  struct Pieces final : FormatPieces {
    std::vector<std::pair<bool, std::string>> list;  // (a value, its text)
    void value(std::string_view text) override { list.emplace_back(true, std::string(text)); }
    void literal(std::string_view text) override { list.emplace_back(false, std::string(text)); }
  } pieces;
  formatInPieces(format, args, pieces);
  const Colour saved = currentColour(s);
  for (const auto& [isValue, text] : pieces.list) {
    if (isValue) {
      writeBoth(s, text);
      continue;
    }
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != kPipe) continue;
      const std::size_t close = text.find(kPipe, i + 1);
      if (close == std::string::npos || close == i + 1 || close - i > 3) continue;
      const std::string_view digits = std::string_view(text).substr(i + 1, close - i - 1);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const int code = digits.size() == 1 ? digits[0] - '0' : (digits[0] - '0') * 10 + (digits[1] - '0');
      if (code > 23) continue;
      writeBoth(s, std::string_view(text).substr(from, i - from));
      if (code <= 15)
        setColour(s, static_cast<std::int16_t>(code), s.currentBackground, s.currentBlink);
      else
        setColour(s, s.currentForeground, static_cast<std::int16_t>(code - 16), s.currentBlink);
      from = close + 1;
      i = close;
    }
    writeBoth(s, std::string_view(text).substr(from));
  }
  if (newline) writeBoth(s, s.crlf);
  if (saved.foreground != s.currentForeground || saved.background != s.currentBackground ||
      saved.blink != s.currentBlink)
    setColour(s, saved.foreground, saved.background, saved.blink);
}

std::string plainName(std::string_view codedName) {
  std::string out;
  for (std::size_t i = 0; i < codedName.size(); ++i) {
    const auto c = static_cast<unsigned char>(codedName[i]);
    // A back-quote and the character after it are a code, but for a back-quote last.
    if (c == kBackquote && codedName.find_first_not_of(' ', i + 1) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  return std::string(trimBlanks(out));
}

}  // namespace tavrin
