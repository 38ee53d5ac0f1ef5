#pragma once
// Waiting without spinning: every pause and key wait blocks on the keyboard, the line
// and signals until something happens or the deadline comes.
#include <cstdint>

namespace tavrin {
struct Session;

// Blocks until the monotonic deadline, a local key, a signal, and with watchLine line input
// or hang-up. Only a wait that reads the line afterwards may watch it: unread input or a
// hang-up nobody reads keeps the line readable and would wake the wait at once, over and over.
void waitForInput(Session& s, std::int64_t deadline, bool watchLine = true);
// A pause that a local key ends early (the key stays unread). With endOnLineByte, a byte
// waiting on the line ends it too.
void localPause(Session& s, std::int64_t milliseconds, bool endOnLineByte = false);

}  // namespace tavrin
