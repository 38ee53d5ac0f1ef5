// Any format with a few values of each kind: a text, or KitError 5, never a crash; and
// the coded printer sends only well-formed colour sequences of its own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavrin/errors.h"
#include "tavrin/format.h"
#include "tavrin/output.h"
#include "tavrin/testing/fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string format(reinterpret_cast<const char*>(data), size);
  if (format.find('\x1b') != std::string::npos) return 0;  // a format's own escapes pass through as they are
  const std::string name = "Sir |4|Bob`$";
  try {
    const std::string out = tavrin::format(format, -42, std::uint64_t{18446744073709551615u}, 2.5, name, 'x', true);
    if (out.size() > size * 4200 + 64) std::abort();  // widths are bounded
  } catch (const tavrin::KitError& e) {
    if (e.number != tavrin::err::kIllegalFunctionCall) std::abort();
  }
  tavrin::test::TestSession t;
  auto& line = t.attachLine();
  t.session.ansiMode = 1;
  try {
    tavrin::printCodesLine(t.session, format, name, 7);
  } catch (const tavrin::KitError&) {
  }
  const std::string& sent = line.sent;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] != 27) continue;
    std::size_t j = i + 2;
    if (i + 1 >= sent.size() || sent[i + 1] != '[') std::abort();
    while (j < sent.size() && ((sent[j] >= '0' && sent[j] <= '9') || sent[j] == ';')) ++j;
    if (j >= sent.size() || sent[j] != 'm') std::abort();
    i = j;
  }
  if (t.session.currentForeground != 7 || t.session.currentBackground != 0) std::abort();
  return 0;
}
