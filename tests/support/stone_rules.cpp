/*
 * Holds two fixed tables, record changes keyed by name and names in draw order; a name from the
 * second finds its change in the first, so spellings must match.
 */
#include "support/stone_rules.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavrin::test {

namespace {

// The sum is made in int, so 32765 raised by 5 stops at 32767 instead of wrapping negative.
std::int16_t raised16(std::int16_t value, int by) {
  const int sum = value + by;
  return static_cast<std::int16_t>(sum > 32767 ? 32767 : sum);
}

}  // namespace

const std::vector<StoneRule>& stoneRules() {
  static const std::vector<StoneRule> rules{
      {"Ch", [](PlayerRecord& r) { r.statCh = raised16(r.statCh, 5); }, false},
      {"Ge", [](PlayerRecord& r) { r.statGe = raised16(r.statGe, 5 * r.level); }, false},
      {"Xp",
       [](PlayerRecord& r) {
         // Summed in 64 bits, since near the 32-bit limit the addition itself would overflow
         // before the cap applied.
         const long long sum = static_cast<long long>(r.statXp) + 75LL * r.level;
         r.statXp = static_cast<std::int32_t>(sum > 2147483647LL ? 2147483647LL : sum);
       },
       false},
      {"De", [](PlayerRecord& r) { r.statDe = raised16(r.statDe, 10 * r.level); }, false},
      {"St", [](PlayerRecord& r) { r.statSt = raised16(r.statSt, 10 * r.level); }, false},
      {"Hs", [](PlayerRecord& r) { r.statHs = 1; }, false},
      {"fairy", [](PlayerRecord&) {}, true},
  };
  return rules;
}

const StoneRule& stoneRule(std::string_view name) {
  for (const StoneRule& rule : stoneRules())
    if (rule.name == name) return rule;
  // ADD_FAILURE doesn't stop the test, so a reference must still be returned; fairy has to stay
  // last in the table.
  ADD_FAILURE() << "the stone has no outcome " << name;
  return stoneRules().back();
}

const std::vector<std::string_view>& stoneOutcomesInOrder() {
  // Repeats carry the odds: Ch is two outcomes in ten. Outcome n sits at index n - 1, so 9 is
  // fairy.
  static const std::vector<std::string_view> order{"Ch", "Ch", "Ge", "Ge", "Xp", "Xp", "De", "St", "fairy", "Hs"};
  return order;
}

}  // namespace tavrin::test
