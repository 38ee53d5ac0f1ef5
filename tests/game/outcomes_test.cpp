#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "game/parwick.h"
#include "tavrin/errors.h"
#include "tavrin/testing/fakes.h"

namespace parwick {
namespace {

using tavrin::PlayerRecord;

PlayerRecord withLevel(std::int16_t level) {
  PlayerRecord r;
  r.level = level;
  r.statCh = 10;
  r.statGe = 20;
  r.statXp = 30;
  r.statDe = 40;
  r.statSt = 50;
  return r;
}

TEST(Outcomes, EachOutcomeChangesItsOneStatistic) {
  struct Case {
    int outcome;
    std::int16_t level;
    void (*expect)(PlayerRecord&);
    bool fairy;
  } cases[] = {
      {1, 4, [](PlayerRecord& r) { r.statCh = 15; }, false},
      {2, 4, [](PlayerRecord& r) { r.statCh = 15; }, false},
      {3, 4, [](PlayerRecord& r) { r.statGe = 40; }, false},
      {4, 12, [](PlayerRecord& r) { r.statGe = 80; }, false},
      {5, 4, [](PlayerRecord& r) { r.statXp = 330; }, false},
      {6, 12, [](PlayerRecord& r) { r.statXp = 930; }, false},
      {7, 4, [](PlayerRecord& r) { r.statDe = 80; }, false},
      {8, 4, [](PlayerRecord& r) { r.statSt = 90; }, false},
      {9, 4, [](PlayerRecord&) {}, true},
      {10, 4, [](PlayerRecord& r) { r.statHs = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    tavrin::test::TestSession ts;
    ts.session.record = withLevel(c.level);
    PlayerRecord expected = ts.session.record;
    c.expect(expected);
    applyOutcome(ts.session, c.outcome);
    EXPECT_EQ(ts.session.record, expected);
    EXPECT_EQ(ts.session.fairyFlag, c.fairy ? 1 : 0);
  }
}

TEST(Outcomes, FlagsAlreadySetStaySet) {
  tavrin::test::TestSession ts;
  ts.session.fairyFlag = 1;
  ts.session.record.statHs = 1;
  const PlayerRecord before = ts.session.record;
  applyOutcome(ts.session, 9);
  applyOutcome(ts.session, 10);
  EXPECT_EQ(ts.session.record, before);
  EXPECT_EQ(ts.session.fairyFlag, 1);
}

TEST(Outcomes, RaisesAreCappedAtTheFieldsMaximum) {
  tavrin::test::TestSession ts;
  PlayerRecord& r = ts.session.record;
  r.level = 12;
  r.statCh = 32765;
  r.statGe = 32700;
  r.statDe = 32760;
  r.statXp = 2147483000;
  applyOutcome(ts.session, 1);
  applyOutcome(ts.session, 3);
  applyOutcome(ts.session, 7);
  applyOutcome(ts.session, 5);
  EXPECT_EQ(r.statCh, 32767);
  EXPECT_EQ(r.statGe, 32760);
  EXPECT_EQ(r.statDe, 32767);
  EXPECT_EQ(r.statXp, 2147483647);
}

// The 16-bit products overflow as 16-bit arithmetic does (error 6), never wrap into a
// negative amount; the Xp product is computed wide and cannot overflow.
TEST(Outcomes, SixteenBitLevelProducts) {
  {
    tavrin::test::TestSession ts;
    ts.session.record.level = 3276;  // x 10 = 32760, still in range
    applyOutcome(ts.session, 8);
    EXPECT_EQ(ts.session.record.statSt, 32760);
  }
  for (int outcome : {3, 7, 8}) {
    SCOPED_TRACE(outcome);
    tavrin::test::TestSession ts;
    ts.session.record.level = outcome == 3 ? 6554 : 3277;  // x 5 = 32770, x 10 = 32770
    const PlayerRecord before = ts.session.record;
    try {
      applyOutcome(ts.session, outcome);
      ADD_FAILURE() << "no overflow";
    } catch (const tavrin::KitError& e) {
      EXPECT_EQ(e.number, 6);
    }
    EXPECT_EQ(ts.session.record, before);
  }
  tavrin::test::TestSession ts;
  ts.session.record.level = 32767;
  applyOutcome(ts.session, 6);
  EXPECT_EQ(ts.session.record.statXp, 32767 * 75);
}

TEST(Draw, MapsTheUniformValueOntoTenOutcomes) {
  const struct {
    double r;
    int outcome;
  } cases[] = {{0.0, 1}, {0.0999, 1}, {0.1, 2}, {0.65, 7}, {0.85, 9}, {0.9, 10}, {std::nextafter(1.0, 0.0), 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    tavrin::test::TestSession ts;
    ts.session.uniform = [&c] { return c.r; };
    EXPECT_EQ(drawOutcome(ts.session), c.outcome);
  }
}

// On the test seam's fixed seed, so it cannot flake: the draws are the engine's own in
// order (one engine, never seeded again), and the ten outcomes come out equally often.
TEST(Draw, TenOutcomesEquallyOftenOnAFixedSeed) {
  constexpr int kDraws = 20000;
  tavrin::test::TestSession ts;
  ts.session.seedRandom(20261225);
  std::mt19937 reference(20261225);
  std::array<int, 10> counts{};
  for (int i = 0; i < kDraws; ++i) {
    const int outcome = drawOutcome(ts.session);
    ASSERT_GE(outcome, 1);
    ASSERT_LE(outcome, 10);
    ++counts[static_cast<std::size_t>(outcome - 1)];
    if (i < 100) {
      const double r = std::generate_canonical<double, 53>(reference);
      EXPECT_EQ(outcome, static_cast<int>(std::floor(r * 10)) + 1) << "draw " << i;
    }
  }
  double chiSquare = 0;
  for (int n : counts) chiSquare += (n - kDraws / 10.0) * (n - kDraws / 10.0) / (kDraws / 10.0);
  RecordProperty("chi_square", std::to_string(chiSquare));
  // Nine degrees of freedom: 27.88 is exceeded by chance once in a thousand seeds.
  EXPECT_LT(chiSquare, 27.88) << ::testing::PrintToString(counts);
}

// Two runs whose kisses fall in the same second (the fake clocks stand still at noon) draw
// from engines seeded apart by the system; a run's engine is seeded once, at its first draw.
TEST(Draw, RunsAtTheSameSecondDrawApart) {
  tavrin::test::TestSession a, b;
  EXPECT_FALSE(a.session.randomSeeded);
  std::vector<int> drawsA, drawsB;
  drawsA.push_back(drawOutcome(a.session));
  EXPECT_TRUE(a.session.randomSeeded);
  std::mt19937 next = a.session.randomEngine;
  for (int i = 1; i < 32; ++i) {
    const double r = std::generate_canonical<double, 53>(next);
    drawsA.push_back(drawOutcome(a.session));
    EXPECT_EQ(drawsA.back(), static_cast<int>(std::floor(r * 10)) + 1) << "seeded again at draw " << i;
  }
  for (int i = 0; i < 32; ++i) drawsB.push_back(drawOutcome(b.session));
  EXPECT_EQ(a.clock.now().second, b.clock.now().second);
  EXPECT_NE(drawsA, drawsB);
}

}  // namespace
}  // namespace parwick
