// Key input fed any bytes from the caller's line: every key returned is one the game can
// get (" ".."z", backspace or "" for Enter), and a remote byte is never a SysOp key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavrin/keys.h"
#include "tavrin/errors.h"
#include "tavrin/testing/fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::test::TestSession t;
  auto& line = t.attachLine();
  tavrin::Session& s = t.session;
  s.timeLeft = 500;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The byte arrives while the key is awaited (type-ahead would be discarded).
      t.clock.after(10, [&line, c = bytes[i]] { line.type(std::string(1, c)); });
      std::string key = tavrin::getKey(s);
      if (key.size() > 1) std::abort();
      if (key.size() == 1 && key[0] != 8 && (key[0] < ' ' || key[0] > 'z')) std::abort();
      if (s.timeLeft > 500) std::abort();
    }
  } catch (const tavrin::SessionEnd&) {
  }
  return 0;
}
