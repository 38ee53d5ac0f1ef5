#pragma once
// Waiting without spinning: every pause and key wait blocks on the keyboard, the line
// and signals until something happens or the deadline comes.
#include <cstdint>
#include <functional>
#include <string>

namespace tavrin {
struct Session;
class Line;

// What a reader of the line made of what it holds now: the pause ends, the reader has more
// to take (asked again at once, the clock looked at first), or the wait goes on.
enum class LineTaken { Done, More, Waiting };
// Takes a bounded share of what the line holds on each call.
using LineReader = std::function<LineTaken(Line&)>;

// Blocks until the monotonic deadline, a local key, a signal, and with watchLine line input
// or hang-up. Only a wait that reads the line afterwards may watch it: unread input or a
// hang-up nobody reads keeps the line readable and would wake the wait at once, over and over.
void waitForInput(Session& s, std::int64_t deadline, bool watchLine = true);
// A pause that a local key pressed while it runs ends early (the key stays unread). Keys
// already waiting when it begins do not end it: they are held for readLocalKey. With a
// reader, what the line sends meanwhile goes to it, and the pause ends once it says so; it
// ends at its time whatever the line sends.
void localPause(Session& s, std::int64_t milliseconds, const LineReader& reader = {});
// Moves the local keys waiting now aside, ahead of any pressed later.
void holdWaitingKeys(Session& s);
// The next local key: the held ones first, then the console's ("" when none).
std::string readLocalKey(Session& s);

}  // namespace tavrin
