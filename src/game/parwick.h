#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
struct Session;
}

namespace parwick {

// The door from its entry to its end; returns when the session has ended (exit code 0).
int runDoor(tavrin::Session& s, std::string_view commandTail);

// The two lines the door shows on the local screen only at start-up.
std::vector<std::string> bannerLines();
void showTitle(tavrin::Session& s);
[[noreturn]] void castleMenu(tavrin::Session& s);
[[noreturn]] void leaveCastle(tavrin::Session& s);
void visitCheck(tavrin::Session& s);
// The visit file at path read entry by entry: true when recordNumber stands in it. Throws
// KitError (an entry outside 16 bits is an overflow).
bool visitFileLists(std::string_view path, std::int16_t recordNumber);
inline constexpr std::string_view kVisitFileName = "parwick.dat";
// The draw, its effect and the caller's visit entry, then recordVisit.
[[noreturn]] void kissStone(tavrin::Session& s);
// The closing text and pause, then the way out with write-back.
[[noreturn]] void recordVisit(tavrin::Session& s);
// The outcome 1-10 of one uniform draw of the session's generator.
int drawOutcome(tavrin::Session& s);
// Applies outcome 1-10 to the caller's record and flags.
void applyOutcome(tavrin::Session& s, int outcomeNumber);

}  // namespace parwick
