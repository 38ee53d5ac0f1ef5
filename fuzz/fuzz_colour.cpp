// The colour-code printers on any text, with and without ANSI: every sequence they emit
// is a well-formed SGR sequence, and they never crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavrin/output.h"
#include "tavrin/testing/fakes.h"

namespace {
// Every ESC in out starts ESC [ then digits and semicolons, then 'm'.
void checkSequences(const std::string& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != 27) continue;
    if (i + 1 >= out.size() || out[i + 1] != '[') std::abort();
    std::size_t j = i + 2;
    while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
    if (j >= out.size() || out[j] != 'm') std::abort();
    i = j;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.find('\x1b') != std::string::npos) return 0;  // a text's own escapes pass through as they are
  tavrin::test::TestSession t;
  auto& line = t.attachLine();
  t.session.ansiMode = data[0] & 1;
  t.session.currentForeground = data[0] >> 4;
  if (data[0] & 2) {
    std::string copy = text;
    tavrin::translateBackquoteCodes(t.session, copy);
    checkSequences(copy);
  } else {
    tavrin::printCoded(t.session, text, (data[0] & 4) != 0);
    checkSequences(line.sent);
  }
  if (t.session.currentForeground < 0 || t.session.currentForeground > 15) std::abort();
  return 0;
}
