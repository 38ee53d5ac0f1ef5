#pragma once
// Output to both sides, local screen first, then the caller; colour codes and sequences.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {
struct Session;

void localWrite(Session& s, std::string_view text);
void setColour(Session& s, std::int16_t foreground, std::int16_t background, std::int16_t blink);
void printText(Session& s, std::int16_t foreground, std::int16_t background, std::int16_t blink,
               std::string_view text, bool newline);
void clearScreen(Session& s);

std::string buildColourSequence(Session& s, std::int16_t foreground, std::int16_t background,
                                std::int16_t blink);
void printCoded(Session& s, std::string_view text, bool newline);
void translateBackquoteCodes(Session& s, std::string& text);
void gotoXY(Session& s, std::int16_t row, std::int16_t column);

}  // namespace tavrin
