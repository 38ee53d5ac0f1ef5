#include "kit/output/screen.h"
// Stub: filled in by the output work.
namespace tavrin {
void LocalScreen::initLocalScreen() {}
void LocalScreen::localPutChar(std::uint8_t) {}
void LocalScreen::localWrite(std::string_view text) { for (unsigned char c : text) localPutChar(c); }
void LocalScreen::localUpdateCursor() {}
void LocalScreen::localClearWindow() {}
void LocalScreen::localScrollUp() {}
void LocalScreen::localSetWindow(std::int16_t, std::int16_t, std::int16_t, std::int16_t, std::int16_t) {}
void LocalScreen::reportCursorPosition(std::int16_t, std::int16_t) {}
}  // namespace tavrin
