#pragma once
// Output to both sides, the local screen first, then the caller; colour codes and sequences.
// Colours are the PC's: foreground 0-15, background 0-7, blink 0 or 1. Texts are code page
// 437 bytes. Any of these may end the visit when the caller's carrier is found lost.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/format.h"

namespace tavrin {
struct Session;

// Plain text in the current colour: every byte is shown as it is, none is a code.
void print(Session& s, std::string_view text);
// The same, then CR LF.
void printLine(Session& s, std::string_view text = {});
// Values put in the text as format.h reads it ("{} gold", 12), shown in the current
// colour; nothing in the text or the values is a code.
template <typename... A>
  requires(sizeof...(A) > 0)
void print(Session& s, std::string_view format, const A&... args) {
  print(s, tavrin::format(format, args...));
}
template <typename... A>
  requires(sizeof...(A) > 0)
void printLine(Session& s, std::string_view format, const A&... args) {
  printLine(s, tavrin::format(format, args...));
}

// Colour codes as an option: the format's own text may carry pipe codes, "|14|" for a
// foreground 0-15, "|16|".."|23|" for a background 0-7; a pipe that is not such a code
// prints as it stands. The values are put in as format.h reads them, and are never codes
// (a caller's name holding "|4|" prints as it stands). Then the colour of before comes
// back. With newline, CR LF after the text (before the colour comes back).
void vprintCodes(Session& s, std::string_view format, std::span<const FormatArg> args, bool newline);
template <typename... A>
void printCodes(Session& s, std::string_view format, const A&... args) {
  const std::initializer_list<FormatArg> list{FormatArg(args)...};
  vprintCodes(s, format, std::span<const FormatArg>(list.begin(), list.size()), false);
}
template <typename... A>
void printCodesLine(Session& s, std::string_view format, const A&... args) {
  const std::initializer_list<FormatArg> list{FormatArg(args)...};
  vprintCodes(s, format, std::span<const FormatArg>(list.begin(), list.size()), true);
}
// The text as it reads, without its back-quote codes and control characters (for a name
// stored in news or scores, or measured for a fixed width).
std::string plainName(std::string_view codedName);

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
// Moves the caller's cursor (ESC[row;columnH) and the local one; 1-based, the row held to
// 1-25 and the column to 1-80 (a place off the screen is never sent).
void gotoXY(Session& s, std::int16_t row, std::int16_t column);

}  // namespace tavrin
