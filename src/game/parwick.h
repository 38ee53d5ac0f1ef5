#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/door.h"

namespace parwick {

// Who the door is: its name, version, banner and the name of its notices.
tavrin::DoorIdentity identity();
// The visit once start-up is done: the visit test, the title, the castle menu.
[[noreturn]] void visit(tavrin::Session& s);
// The door from its entry to its end on the given session (tests); returns 0 once the
// session has ended.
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
// What the stone can do to a caller.
enum class Effect { Charm, Gold, Experience, Defence, Strength, Fairy, Horse };
struct Outcome {
  std::string_view name;  // the statistic it raises, or "fairy"
  Effect effect;
};
// The stone's outcomes, numbered from 1; each is drawn as often as any other.
inline constexpr std::array kOutcomes{
    Outcome{"Ch", Effect::Charm},      Outcome{"Ch", Effect::Charm},     Outcome{"Ge", Effect::Gold},
    Outcome{"Ge", Effect::Gold},       Outcome{"Xp", Effect::Experience}, Outcome{"Xp", Effect::Experience},
    Outcome{"De", Effect::Defence},    Outcome{"St", Effect::Strength},  Outcome{"fairy", Effect::Fairy},
    Outcome{"Hs", Effect::Horse},
};
inline constexpr int kOutcomeCount = static_cast<int>(kOutcomes.size());

// The outcome 1 to kOutcomeCount of one uniform draw of the session's generator.
int drawOutcome(tavrin::Session& s);
// Applies an outcome by its number to the caller's record and flags.
void applyOutcome(tavrin::Session& s, int outcomeNumber);
// The number of the first outcome called `name` (0 when none is), and the uniform draw in
// the middle of its share: what a test gives the generator to have the stone pick it.
int outcomeNumber(std::string_view name);
double drawFor(std::string_view name);

}  // namespace parwick
