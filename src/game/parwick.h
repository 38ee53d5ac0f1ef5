#pragma once
#include <string_view>

namespace tavrin {
struct Session;
}

namespace parwick {

// The door from its entry to its end; returns when the session has ended (exit code 0).
int runDoor(tavrin::Session& s, std::string_view commandTail);

void showTitle(tavrin::Session& s);
[[noreturn]] void castleMenu(tavrin::Session& s);
[[noreturn]] void leaveCastle(tavrin::Session& s);
void visitCheck(tavrin::Session& s);
[[noreturn]] void kissStone(tavrin::Session& s);
[[noreturn]] void recordVisit(tavrin::Session& s);
// Applies outcome 1-10 to the caller's record and flags.
void applyOutcome(tavrin::Session& s, int outcomeNumber);

}  // namespace parwick
