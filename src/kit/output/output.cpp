#include "kit/output/output.h"
// Stub: filled in by the output work.
namespace tavrin {
void localWrite(Session&, std::string_view) {}
void setColour(Session&, std::int16_t, std::int16_t, std::int16_t) {}
void printText(Session&, std::int16_t, std::int16_t, std::int16_t, std::string_view, bool) {}
void clearScreen(Session&) {}
std::string buildColourSequence(Session&, std::int16_t, std::int16_t, std::int16_t) { return {}; }
void printCoded(Session&, std::string_view, bool) {}
void translateBackquoteCodes(Session&, std::string&) {}
void gotoXY(Session&, std::int16_t, std::int16_t) {}
}  // namespace tavrin
