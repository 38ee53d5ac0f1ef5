#pragma once
#include <cstdint>

namespace tavrin {
struct Session;

// INFO.n: mode 0 reads the fourteen lines into the session, 1 rewrites the fairy line and
// the minutes left through INFO$$$$.n.<process id> beside the file INFO.n names.
void dropFileIo(Session& s, std::int16_t mode);
}  // namespace tavrin
