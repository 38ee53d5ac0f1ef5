#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {
struct Session;

// INFO.n: mode 0 reads the fourteen lines into the session, 1 rewrites the fairy line and
// the minutes left through INFO$$$$.n.<process id> beside the file INFO.n names.
void dropFileIo(Session& s, std::int16_t mode);

// The line a drop file chooses: comm port (line 9) and FOSSIL flag (line 12).
struct DropLineChoice {
  std::int16_t commPort = 0;
  std::int16_t fossilMode = 0;
};
// Those two values of the drop file at path, read by the same rules but plainly: no waits,
// no error routine, the session untouched. Empty when it cannot be read whole.
std::optional<DropLineChoice> peekDropLineChoice(std::string_view path);
}  // namespace tavrin
