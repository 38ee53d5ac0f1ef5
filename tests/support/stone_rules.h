#pragma once
// The stone's rules as the tests know them, written from what the game promises its
// callers and sysops, never read from the game's own table: what each outcome does to a
// caller's record, and which outcome each number of the draw is.
#include <string_view>
#include <vector>

#include "tavrin/player_record.h"

namespace tavrin::test {

struct StoneRule {
  std::string_view name;               // "Ch", "Ge", "Xp", "De", "St", "Hs" or "fairy"
  void (*raise)(PlayerRecord& record);  // the record as the outcome leaves it
  bool fairy;                          // sets the fairy line instead of a statistic
};

// Every distinct outcome, each once.
const std::vector<StoneRule>& stoneRules();
// The rule called `name` (a test failure and the fairy's rule when there is none).
const StoneRule& stoneRule(std::string_view name);
// Outcome n of the draw, from 1: the name of its rule.
const std::vector<std::string_view>& stoneOutcomesInOrder();

}  // namespace tavrin::test
