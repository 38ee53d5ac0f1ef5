// The caller's keys read by name and by line, from any bytes in any pieces (0xFE parts
// them; each part comes 60 ms after the one before, so some escape sequences are cut
// short by their wait): a line keeps within its length and range, a character key is a
// printable byte, and nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavrin/errors.h"
#include "tavrin/keys.h"
#include "tavrin/testing/fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  tavrin::test::TestSession t;
  auto& line = t.attachLine();
  tavrin::Session& s = t.session;
  s.timeLeft = 500;
  const tavrin::LineInputOptions options{.maxLength = static_cast<std::size_t>(data[0] % 20),
                                         .lowest = static_cast<unsigned char>(data[1] & 0x7f),
                                         .highest = static_cast<unsigned char>(data[1] | 0x80),
                                         .earlier = tavrin::TypeAhead::Keep};
  std::int64_t at = 10;
  std::string part;
  for (std::size_t i = 2; i <= size; ++i) {
    if (i == size || data[i] == 0xFE) {
      t.clock.after(at, [&line, part] { line.type(part); });
      at += 60;
      part.clear();
    } else {
      part += static_cast<char>(data[i]);
    }
  }
  t.clock.after(at + 1000, [&line] { line.type("\r"); });  // every line ends
  try {
    for (int round = 0; round < 8; ++round) {
      if (round % 2 == 0) {
        const std::string got = tavrin::lineInput(s, "", options);
        if (got.size() > options.maxLength) std::abort();
        for (char c : got) {
          const auto b = static_cast<unsigned char>(c);
          if (b < options.lowest || b > options.highest || b < 0x20 || b == 0x7f) std::abort();
        }
      } else {
        const tavrin::Key key = tavrin::readKey(s);
        const auto b = static_cast<unsigned char>(key.character);
        if (key.name == tavrin::KeyName::Character && (b < 0x20 || b == 0x7f)) std::abort();
        if (key.name != tavrin::KeyName::Character && key.character != 0) std::abort();
      }
      if (s.timeLeft > 500) std::abort();
    }
  } catch (const tavrin::SessionEnd&) {
  }
  return 0;
}
