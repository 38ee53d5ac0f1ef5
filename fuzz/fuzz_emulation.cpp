// The local screen emulation fed any bytes: the cursor stays in its window, every cell
// written is on the screen, and feeding whole or byte by byte draws the same grid.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/output/screen.h"

namespace {
struct Events : tavrin::ScreenEvents {
  void beep() override {}
  void reportToCaller(std::string_view bytes) override {
    // ESC [ row ; column R with two digits each.
    if (bytes.size() != 8 || bytes[0] != 27 || bytes[1] != '[' || bytes[4] != ';' || bytes[7] != 'R')
      std::abort();
  }
};

void checkCursor(const tavrin::LocalScreen& s) {
  if (s.cursorRow < s.windowTop || s.cursorRow > s.windowBottom) std::abort();
  if (s.cursorColumn < s.windowLeft || s.cursorColumn > s.windowRight) std::abort();
  if (s.windowTop < 1 || s.windowBottom > 25 || s.windowLeft < 1 || s.windowRight > 80) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Events events;
  tavrin::LocalScreen bytewise(&events), whole(&events);
  for (auto* s : {&bytewise, &whole}) {
    s->initLocalScreen();
    s->monoAdapter = data[0] & 1;
    if (data[0] & 2) s->localSetWindow(-1, 1 + (data[0] >> 4), 1 + (data[0] >> 5), 80, 24);
  }
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (unsigned char c : text) {
    bytewise.localPutChar(c);
    checkCursor(bytewise);
  }
  whole.localWrite(text);
  checkCursor(whole);
  if (!(bytewise.image().cells == whole.image().cells)) std::abort();
  if (bytewise.cursorRow != whole.cursorRow || bytewise.cursorColumn != whole.cursorColumn) std::abort();
  return 0;
}
