/*
 * Checks the arithmetic on a player's statistics. The adjusters add or take an amount, stop at the
 * bounds and write back into the amount what was really applied. The value operations work out a
 * number from the level, a table index or a random draw and leave it in a result argument, which
 * keeps its old value when the level is out of range. Random draws are pinned to the two ends of
 * the unit interval, so the lowest and highest outcomes can be compared exactly.
 */
#include "tavrin/adjusters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin {
namespace {

// The largest double below 1, for the top end of a draw that never reaches 1 itself.
const double kAlmostOne = std::nextafter(1.0, 0.0);
UniformSource fixed(double r) {
  return [r] { return r; };
}

TEST(Adjusters, ClampAtTheirBoundsAndReportWhatWasApplied) {
  struct Case {
    const char* name;
    // The function and the member pointer go together: each row names an adjuster and the
    // statistic it must change, so one loop serves them all.
    void (*adjust)(PlayerRecord&, std::int16_t, std::int16_t&);
    std::int16_t PlayerRecord::*stat;
    std::int16_t before, mode, amount, after, applied;
  };
  // Mode 1 adds and mode 0 takes. 32765 + 5 would be 32770, so the statistic stops at 32767 and
  // the applied amount is 2. Taking 50 from 20 stops at 0 and reports 20. Taking from -5 lifts the
  // statistic to 0 and reports the old value, -5. In any other mode tried, statistic and amount
  // both stay as they were.
  for (const Case& c : std::vector<Case>{
           {"Ch add to the bound", adjustCh, &PlayerRecord::statCh, 32765, 1, 5, 32767, 2},
           {"St add at the bound", adjustSt, &PlayerRecord::statSt, 32767, 1, 10, 32767, 0},
           {"De take more than there is", adjustDe, &PlayerRecord::statDe, 20, 0, 50, 0, 20},
           {"Ge take some", adjustGe, &PlayerRecord::statGe, 20, 0, 5, 15, 5},
           {"Ge add", adjustGe, &PlayerRecord::statGe, 20, 1, 5, 25, 5},
           {"Ch mode 2 does nothing", adjustCh, &PlayerRecord::statCh, 20, 2, 5, 20, 5},
           {"St mode -1 does nothing", adjustSt, &PlayerRecord::statSt, 20, -1, 5, 20, 5},
           {"Ch take from a negative", adjustCh, &PlayerRecord::statCh, -5, 0, 3, 0, -5},
       }) {
    PlayerRecord r;
    r.*c.stat = c.before;
    std::int16_t amount = c.amount;
    c.adjust(r, c.mode, amount);
    EXPECT_EQ(r.*c.stat, c.after) << c.name;
    EXPECT_EQ(amount, c.applied) << c.name;
  }
}

TEST(Adjusters, ThirtyTwoBitStatistics) {
  PlayerRecord r;
  // Leaves room for exactly 647 more, so of the 900 only 647 are applied.
  r.statXp = 2147483647 - 647;
  std::int32_t amount = 900;
  adjustXp(r, 1, amount);
  EXPECT_EQ(r.statXp, 2147483647);
  EXPECT_EQ(amount, 647);
  r.statGo = 100;
  amount = 250;
  adjustGo(r, 0, amount);
  EXPECT_EQ(r.statGo, 0);
  EXPECT_EQ(amount, 100);
  amount = 7;
  adjustGo(r, 3, amount);
  EXPECT_EQ(r.statGo, 0);
  EXPECT_EQ(amount, 7);
}

TEST(Adjusters, MaximumHitPointsAndHitPoints) {
  PlayerRecord r;
  r.statMh = 40;
  r.statHp = 30;
  // Taking all 40 leaves the maximum at its floor of 1 and the hit points at 0. The amount comes
  // back as 0, not as the 39 by which the maximum fell.
  std::int16_t amount = 40;
  adjustMh(r, 0, amount);
  EXPECT_EQ(r.statMh, 1);
  EXPECT_EQ(r.statHp, 0);
  EXPECT_EQ(amount, 0);

  r.statMh = 100;
  r.statHp = 95;
  // Only 5 points are missing up to the maximum of 100, so half of the 10 is applied.
  amount = 10;
  raiseHp(r, amount);
  EXPECT_EQ(r.statHp, 100);
  EXPECT_EQ(amount, 5);

  r.statHp = 50;
  amount = 20;
  lowerHp(r, amount);
  EXPECT_EQ(r.statHp, 30);
  EXPECT_EQ(amount, 20);

  r.statMh = 60;
  amount = 10;
  adjustMh(r, 0, amount);  // Mh 50, and Hp loses the same
  EXPECT_EQ(r.statMh, 50);
  EXPECT_EQ(r.statHp, 20);
  EXPECT_EQ(amount, 10);

  // 32767 - 50 = 32717 is all the room there is. Raising the maximum leaves the hit points alone,
  // while lowering it took them down too.
  amount = 32767;
  adjustMh(r, 1, amount);
  EXPECT_EQ(r.statMh, 32767);
  EXPECT_EQ(amount, 32717);
  EXPECT_EQ(r.statHp, 20);
}

// Every mode and a few values of statistic with amounts below 0: nothing moves. (Taking
// nothing from a negative statistic still leaves it at 0, as taking anything does.)
template <typename T>
void expectNegativeAmountsCountAsZero(void (*adjust)(PlayerRecord&, std::int16_t, T&), T PlayerRecord::*stat) {
  // The lowest value matters most as an amount: its negation does not fit in the type, so an
  // adjuster that flipped the sign would overflow.
  constexpr T kMin = std::numeric_limits<T>::min(), kMax = std::numeric_limits<T>::max();
  for (std::int16_t mode : {0, 1}) {
    for (T value : {kMin, T{0}, T{100}, kMax}) {
      for (T amount : {kMin, T{-5}}) {
        PlayerRecord r;
        r.*stat = value;
        T applied = amount;
        adjust(r, mode, applied);
        // The one exception is taking from a negative statistic: -32768 with amount -5 in mode 0
        // ends at 0 and reports -32768. In mode 1 it stays at -32768 and reports 0.
        EXPECT_EQ(r.*stat, mode == 0 && value < 0 ? T{0} : value)
            << "mode " << mode << " value " << value << " amount " << amount;
        EXPECT_EQ(applied, mode == 0 && value < 0 ? value : T{0});
      }
    }
  }
}

// An amount below 0 (a corrupt level makes one) counts as 0 in every adjuster and either
// mode: nothing moves, nothing wraps, and the arithmetic cannot overflow (UBSan watches).
TEST(Adjusters, AnAmountBelowZeroCountsAsZero) {
  constexpr std::int16_t kMin16 = -32768;
  expectNegativeAmountsCountAsZero(adjustCh, &PlayerRecord::statCh);
  expectNegativeAmountsCountAsZero(adjustDe, &PlayerRecord::statDe);
  expectNegativeAmountsCountAsZero(adjustGe, &PlayerRecord::statGe);
  expectNegativeAmountsCountAsZero(adjustSt, &PlayerRecord::statSt);
  expectNegativeAmountsCountAsZero(adjustGo, &PlayerRecord::statGo);
  expectNegativeAmountsCountAsZero(adjustXp, &PlayerRecord::statXp);
  // The example of a corrupt record: Ge at its lowest given -5 no longer wraps to 32763.
  PlayerRecord r;
  r.statGe = kMin16;
  std::int16_t amount = -5;
  adjustGe(r, 1, amount);
  EXPECT_EQ(r.statGe, kMin16);

  // Hit points and their maximum.
  r.statMh = 40;
  r.statHp = 30;
  for (std::int16_t a : {kMin16, std::int16_t{-1}}) {
    amount = a;
    adjustMh(r, 0, amount);
    EXPECT_EQ(r.statMh, 40);
    EXPECT_EQ(r.statHp, 30);
    // Each call overwrites the amount, so it is set again before the next one.
    amount = a;
    adjustMh(r, 1, amount);
    EXPECT_EQ(r.statMh, 40);
    EXPECT_EQ(amount, 0);
    amount = a;
    raiseHp(r, amount);
    EXPECT_EQ(r.statHp, 30);
    EXPECT_EQ(amount, 0);
    amount = a;
    lowerHp(r, amount);
    EXPECT_EQ(r.statHp, 30);
    EXPECT_EQ(amount, 0);
  }
}

TEST(ValueOperations, LevelTablesAndTheTablesOfDeAndSt) {
  PlayerRecord r;
  std::int16_t result = -1;
  // 13 is above the highest level, so the result must keep the -1 it started with.
  r.level = 13;
  levelTableValue(r, 2, result);
  EXPECT_EQ(result, -1);
  r.level = 7;
  levelTableValue(r, 2, result);
  EXPECT_EQ(result, 99);
  levelTableValue(r, 4, result);
  EXPECT_EQ(result, 99);
  r.level = 12;
  levelTableValue(r, 1, result);
  EXPECT_EQ(result, 1680);
  r.level = 1;
  levelTableValue(r, 3, result);
  EXPECT_EQ(result, 1);

  r.statDe = 1200;
  // Index 15 takes 1000 off the 1200. Index 16 matches no entry and gives the statistic unchanged,
  // as -1 does for St below, where index 3 takes off 20.
  r.deTableIndex = 15;
  deWithoutTable(r, result);
  EXPECT_EQ(result, 200);
  r.deTableIndex = 16;
  deWithoutTable(r, result);
  EXPECT_EQ(result, 1200);
  r.statSt = 100;
  r.stTableIndex = 3;
  stWithoutTable(r, result);
  EXPECT_EQ(result, 80);
  r.stTableIndex = -1;
  stWithoutTable(r, result);
  EXPECT_EQ(result, 100);
}

TEST(ValueOperations, RandomShareOfHitPointsAtBothEndsOfTheDraw) {
  PlayerRecord r;
  std::int16_t result = 0;
  // A tenth of 9 rounds down to 0, but the lowest result is still 1. The top is 5, so this small
  // value does not follow the formula used for 70 below.
  r.statHp = 9;
  randomShareOfHp(r, fixed(0), 1, result);
  EXPECT_EQ(result, 1);
  randomShareOfHp(r, fixed(kAlmostOne), 1, result);
  EXPECT_EQ(result, 5);
  r.statHp = 70;
  struct Case {
    std::int16_t mode, low, high;
  };
  // low = Hp/10, high = floor(Hp/d + 1 - tiny).
  for (Case c : {Case{1, 7, 10}, {2, 7, 14}, {3, 7, 24}, {9, 7, 14}}) {
    randomShareOfHp(r, fixed(0), c.mode, result);
    EXPECT_EQ(result, c.low) << c.mode;
    randomShareOfHp(r, fixed(kAlmostOne), c.mode, result);
    // The highs fit divisors of 7, 5 and 3: in mode 3, 70/3 is 23.33, and with 1 less a tiny bit
    // added it rounds down to 24. Mode 9 gives the same range as mode 2.
    EXPECT_EQ(result, c.high) << c.mode;
  }
}

TEST(ValueOperations, LevelRandomAmountsAtBothEndsOfTheDraw) {
  struct Row {
    std::int32_t aLow, aHigh, bLow, bHigh;
  };
  const Row rows[12] = {
      {5, 250, 1, 10},           {80, 350, 5, 20},           {250, 850, 10, 40},
      {750, 1750, 25, 75},       {2200, 4750, 100, 325},     {3500, 9500, 300, 600},
      {8300, 16500, 400, 1200},  {17000, 32000, 1900, 7000}, {22001, 43000, 4400, 13000},
      {28004, 159068, 12000, 26000}, {48005, 211835, 21001, 50000},
      {90016, 614272, 40002, 110000},
  };
  PlayerRecord r;
  for (int level = 1; level <= 12; ++level) {
    r.level = static_cast<std::int16_t>(level);
    std::int32_t result = 0;
    // Levels count from 1 and the rows from 0.
    const Row& row = rows[level - 1];
    levelRandomAmountA(r, fixed(0), 0, result);
    EXPECT_EQ(result, row.aLow) << level;
    // Mode 2 draws from the player's own level just as mode 0 does.
    levelRandomAmountA(r, fixed(kAlmostOne), 2, result);
    EXPECT_EQ(result, row.aHigh) << level;
    levelRandomAmountB(r, fixed(0), 0, result);
    EXPECT_EQ(result, row.bLow) << level;
    levelRandomAmountB(r, fixed(kAlmostOne), 0, result);
    EXPECT_EQ(result, row.bHigh) << level;
  }
  // Mode 1 draws from one level lower, mode 3 one higher, each within 1-12.
  std::int32_t result = 0;
  // From level 5, mode 1 gives the low end of level 4, 750, and mode 3 that of level 6, 3500. At
  // levels 1 and 12 the step outwards stays on the same row.
  r.level = 5;
  levelRandomAmountA(r, fixed(0), 1, result);
  EXPECT_EQ(result, 750);
  levelRandomAmountA(r, fixed(0), 3, result);
  EXPECT_EQ(result, 3500);
  r.level = 1;
  levelRandomAmountB(r, fixed(0), 1, result);
  EXPECT_EQ(result, 1);
  r.level = 12;
  levelRandomAmountB(r, fixed(0), 3, result);
  EXPECT_EQ(result, 40002);
  // Level 0 has no row, so the -9 must survive.
  r.level = 0;
  result = -9;
  levelRandomAmountA(r, fixed(0), 0, result);
  EXPECT_EQ(result, -9);
}

}  // namespace
}  // namespace tavrin
