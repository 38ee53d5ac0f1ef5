#include "tavrin/adjusters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrin {

namespace {

constexpr std::array<std::int16_t, 16> kDeTable{0, 1, 3, 10, 15, 25, 35, 50,
                                                75, 100, 150, 225, 300, 400, 600, 1000};
constexpr std::array<std::int16_t, 16> kStTable{0, 5, 10, 20, 30, 40, 60, 80,
                                                120, 180, 250, 350, 500, 800, 1200, 1800};
constexpr std::array<std::array<std::int16_t, 12>, 3> kLevelTables{{
    {20, 30, 45, 65, 95, 145, 220, 345, 530, 780, 1130, 1680},
    {10, 15, 22, 32, 44, 64, 99, 149, 224, 334, 484, 684},
    {1, 3, 6, 11, 21, 36, 58, 93, 153, 233, 353, 503},
}};

// An amount below 0 (from a corrupt level, say) counts as 0: it can neither lower a
// statistic through an add nor raise one through a take-away.
template <typename T>
void floorAtZero(T& amount) {
  if (amount < 0) amount = 0;
}

// Subtract: the statistic ends at max(old - amount, 0) and amount is what was taken.
// Worked in 64 bits, so no statistic or amount can overflow on the way.
template <typename T>
void takeAway(T& value, T& amount) {
  floorAtZero(amount);
  if (amount > value) amount = value;
  const std::int64_t left = static_cast<std::int64_t>(value) - amount;
  value = static_cast<T>(left < 0 ? 0 : left);
}

// Add: the statistic ends at min(old + amount, bound) and amount is what was given.
template <typename T>
void give(T& value, T& amount) {
  floorAtZero(amount);
  constexpr std::int64_t bound = std::numeric_limits<T>::max();
  if (bound - amount < value) {
    amount = static_cast<T>(bound - value);
    value = static_cast<T>(bound);
  } else {
    value = static_cast<T>(static_cast<std::int64_t>(value) + amount);
  }
}

template <typename T>
void adjust(T& value, std::int16_t mode, T& amount) {
  if (mode == 0) takeAway(value, amount);
  else if (mode == 1) give(value, amount);
}

// floor(r * width + offset) for 0 <= r < 1. Near r = 1 the sum can round up to width +
// offset itself, one past the range the formula means; the result is kept below it.
std::int32_t drawIn(double r, double width, double offset) {
  double value = std::floor(r * width + offset);
  double limit = std::ceil(width + offset) - 1;
  return static_cast<std::int32_t>(std::min(value, limit));
}

// Effective level for the random range tables: mode 1 one lower, mode 3 one higher.
int effectiveLevel(const PlayerRecord& r, std::int16_t mode) {
  int level = r.level;
  if (mode == 1 && level > 1) --level;
  if (mode == 3 && level < 12) ++level;
  return level;
}

std::int16_t tableEntry(const std::array<std::int16_t, 16>& table, std::int16_t index) {
  return index >= 0 && index <= 15 ? table[static_cast<std::size_t>(index)] : 0;
}

}  // namespace

void adjustCh(PlayerRecord& r, std::int16_t mode, std::int16_t& amount) { adjust(r.statCh, mode, amount); }
void adjustDe(PlayerRecord& r, std::int16_t mode, std::int16_t& amount) { adjust(r.statDe, mode, amount); }
void adjustGe(PlayerRecord& r, std::int16_t mode, std::int16_t& amount) { adjust(r.statGe, mode, amount); }
void adjustSt(PlayerRecord& r, std::int16_t mode, std::int16_t& amount) { adjust(r.statSt, mode, amount); }
void adjustGo(PlayerRecord& r, std::int16_t mode, std::int32_t& amount) { adjust(r.statGo, mode, amount); }
void adjustXp(PlayerRecord& r, std::int16_t mode, std::int32_t& amount) { adjust(r.statXp, mode, amount); }

void adjustMh(PlayerRecord& r, std::int16_t mode, std::int16_t& amount) {
  if (mode == 0) {
    floorAtZero(amount);
    if (amount >= r.statMh) amount = r.statMh;
    r.statMh = static_cast<std::int16_t>(r.statMh - amount);
    if (r.statMh <= 0) r.statMh = 1;  // the maximum never drops below 1
    lowerHp(r, amount);
  } else if (mode == 1) {
    give(r.statMh, amount);
    // Hit points do not rise with their maximum; they are only kept within it.
    if (r.statHp > r.statMh) r.statHp = r.statMh;
  }
}

void raiseHp(PlayerRecord& r, std::int16_t& amount) {
  give(r.statHp, amount);
  if (r.statMh < r.statHp) {
    amount = static_cast<std::int16_t>(amount + r.statMh - r.statHp);
    r.statHp = r.statMh;
  }
}

void lowerHp(PlayerRecord& r, std::int16_t& amount) {
  floorAtZero(amount);
  int hp = r.statHp - amount;
  r.statHp = static_cast<std::int16_t>(hp < 0 ? 0 : hp);
  if (r.statHp == 0) amount = 0;
}

void randomShareOfHp(const PlayerRecord& r, const UniformSource& uniform, std::int16_t mode,
                     std::int16_t& result) {
  double u = uniform();
  if (r.statHp < 10) {
    result = static_cast<std::int16_t>(drawIn(u, 5, 1));
    return;
  }
  double d = mode == 1 ? 7 : mode == 3 ? 3 : 5;
  double hp = r.statHp;
  result = static_cast<std::int16_t>(drawIn(u, hp / d - hp / 10 + 1, hp / 10));
}

void levelRandomAmountA(const PlayerRecord& r, const UniformSource& uniform, std::int16_t mode,
                        std::int32_t& result) {
  int level = effectiveLevel(r, mode);
  if (level < 1 || level > 12) return;
  double u = uniform();
  switch (level) {
    case 1: result = drawIn(u, 246, 5); break;
    case 2: result = drawIn(u, 271, 80); break;
    case 3: result = drawIn(u, 601, 250); break;
    case 4: result = drawIn(u, 1001, 750); break;
    case 5: result = drawIn(u, 2551, 2200); break;
    case 6: result = drawIn(u, 6001, 3500); break;
    case 7: result = drawIn(u, 8201, 8300); break;
    case 8: result = drawIn(u, 15001, 17000); break;
    case 9: result = drawIn(u, 21000, 1) + 22000; break;
    case 10: result = drawIn(u, 32767, 1) * 4 + 28000; break;
    case 11: result = drawIn(u, 32767, 1) * 5 + 48000; break;
    case 12: result = drawIn(u, 32767, 1) * 16 + 90000; break;
  }
}

void levelRandomAmountB(const PlayerRecord& r, const UniformSource& uniform, std::int16_t mode,
                        std::int32_t& result) {
  int level = effectiveLevel(r, mode);
  if (level < 1 || level > 12) return;
  double u = uniform();
  switch (level) {
    case 1: result = drawIn(u, 10, 1); break;
    case 2: result = drawIn(u, 16, 5); break;
    case 3: result = drawIn(u, 31, 10); break;
    case 4: result = drawIn(u, 51, 25); break;
    case 5: result = drawIn(u, 226, 100); break;
    case 6: result = drawIn(u, 301, 300); break;
    case 7: result = drawIn(u, 801, 400); break;
    case 8: result = drawIn(u, 5101, 1900); break;
    case 9: result = drawIn(u, 8601, 4400); break;
    case 10: result = drawIn(u, 14001, 12000); break;
    case 11: result = drawIn(u, 29000, 1) + 21000; break;
    case 12: result = drawIn(u, 35000, 1) + 40000 + drawIn(uniform(), 35000, 1); break;
  }
}

void levelTableValue(const PlayerRecord& r, std::int16_t table, std::int16_t& result) {
  if (table < 1 || table > 3 || r.level < 1 || r.level > 12) return;
  result = kLevelTables[static_cast<std::size_t>(table - 1)][static_cast<std::size_t>(r.level - 1)];
}

void deWithoutTable(const PlayerRecord& r, std::int16_t& result) {
  result = static_cast<std::int16_t>(r.statDe - tableEntry(kDeTable, r.deTableIndex));
}

void stWithoutTable(const PlayerRecord& r, std::int16_t& result) {
  result = static_cast<std::int16_t>(r.statSt - tableEntry(kStTable, r.stTableIndex));
}

}  // namespace tavrin
