#pragma once
// Output to both sides, the local screen first, then the caller; colour codes and sequences.
// Colours are the PC's: foreground 0-15, background 0-7, blink 0 or 1. Texts are code page
// 437 bytes. Any of these may end the visit when the caller's carrier is found lost.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {
struct Session;

// The local screen only: the caller is sent nothing.
void localWrite(Session& s, std::string_view text);
// Makes the colour current (s.currentForeground ...); with ANSI its sequence goes to both
// sides. A colour whose sum equals the current one's sends nothing.
void setColour(Session& s, std::int16_t foreground, std::int16_t background, std::int16_t blink);
// The text as it stands (no byte is a code) in the colour given, then CR LF when newline.
// The colour stays current afterwards.
void printText(Session& s, std::int16_t foreground, std::int16_t background, std::int16_t blink,
               std::string_view text, bool newline);
// Clears both screens: ESC[2J ESC[H with ANSI, a form feed without.
void clearScreen(Session& s);

// The bytes of a colour change (2, 0, 0 gives ESC[0;32m; 10, 0, 0 gives ESC[1;32m). It
// remembers the blink and background it last built and sends them again only on a change.
// A foreground outside 0-15 gives "".
std::string buildColourSequence(Session& s, std::int16_t foreground, std::int16_t background,
                                std::int16_t blink);
// The door's print statement: text with pipe codes ("|14|Hello") or, when it holds a
// back-quote, back-quote codes ("`$Hello"), then CR LF when newline; then the colour of
// before comes back. A text without a code prints nothing but the line end; a pipe not
// closed within three characters ends the output there (so a literal | ends it).
void printCoded(Session& s, std::string_view text, bool newline);
// Replaces text's back-quote codes by colour sequences (ANSI) or removes them.
void translateBackquoteCodes(Session& s, std::string& text);
// Moves the caller's cursor (ESC[row;columnH) and the local one; 1-based.
void gotoXY(Session& s, std::int16_t row, std::int16_t column);

}  // namespace tavrin
