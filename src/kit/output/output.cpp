#include "tavrin/output.h"
#include "kit/output/output_room.h"

#include <string>

#include "kit/comm/comm.h"
#include "tavrin/session.h"

namespace tavrin {

namespace {

int colourSum(int foreground, int background, int blink) { return foreground + background + blink; }

// The text as it goes out: a lone backspace rubs out the cell before the cursor, and a
// line end is made whole whatever half of it the text already carries.
std::string withLineEnd(std::string_view text, bool newline) {
  std::string t(text);
  if (text == "\x08") return "\x08 \x08";
  if (!newline) return t;
  if (t.empty()) return " \r\n";
  if (t.ends_with("\r\n")) return t;
  if (t.back() == '\r') return t + '\n';
  if (t.back() == '\n') return t + '\r';
  return t + "\r\n";
}

}  // namespace

void localWrite(Session& s, std::string_view text) { s.output.screen.localWrite(text); }

void setColour(Session& s, std::int16_t foreground, std::int16_t background, std::int16_t blink) {
  s.currentForeground = foreground;
  s.currentBackground = background;
  s.currentBlink = blink;
  if (s.ansiMode != s.kitTrue) return;
  std::string sequence = buildColourSequence(s, foreground, background, blink);
  localWrite(s, sequence);
  commSend(s, sequence);
}

void printText(Session& s, std::int16_t foreground, std::int16_t background, std::int16_t blink,
               std::string_view text, bool newline) {
  const int wanted = colourSum(foreground, background, blink);
  if (wanted > 0 && wanted != colourSum(s.currentForeground, s.currentBackground, s.currentBlink))
    setColour(s, foreground, background, blink);
  std::string t = withLineEnd(text, newline);
  localWrite(s, t);
  commSend(s, t);
}

void clearScreen(Session& s) {
  s.output.screen.localClearWindow();
  // ESC[2J homes the cursor on an ANSI-BBS terminal but not on a VT100 or xterm: without
  // ESC[H there the next screen starts wherever the cursor stood.
  commSend(s, s.ansiMode != 0 ? std::string_view("\x1b[2J\x1b[H") : std::string_view("\x0c"));
  s.output.screen.cursorRow = 1;
  s.output.screen.cursorColumn = 1;
}

void print(Session& s, std::string_view text) {
  localWrite(s, text);
  commSend(s, text);
}

void printLine(Session& s, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  print(s, line);
}

}  // namespace tavrin
