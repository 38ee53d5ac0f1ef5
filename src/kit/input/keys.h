#pragma once
// The kit's own part of key input, beside what a door uses (tavrin/keys.h).
#include "tavrin/keys.h"

namespace tavrin {
struct Session;

// A send that waits for room on the caller's line still serves the sysop's keys: F1 and
// F2 at once, F3 and F4 once the send has given up what it held.
void armStalledSendKeys(Session& s);
// Serves an F3 or F4 pressed during such a send. Does not return when there was one.
void takeStalledSysOpKey(Session& s);

}  // namespace tavrin
