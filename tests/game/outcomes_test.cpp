#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "game/parwick.h"
#include "tavrin/errors.h"
#include "tavrin/testing/fakes.h"
#include "support/stone_rules.h"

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

// Each outcome of the draw, by its number, does what the stone's rules say it does.
TEST(Outcomes, EachOutcomeDoesWhatTheRulesSay) {
  const auto& order = tavrin::test::stoneOutcomesInOrder();
  ASSERT_EQ(kOutcomeCount, static_cast<int>(order.size()));
  for (std::int16_t level : {4, 12}) {
    for (int n = 1; n <= kOutcomeCount; ++n) {
      SCOPED_TRACE("outcome " + std::to_string(n) + " at level " + std::to_string(level));
      const tavrin::test::StoneRule& rule = tavrin::test::stoneRule(order[static_cast<std::size_t>(n - 1)]);
      tavrin::test::TestSession ts;
      ts.session.record = withLevel(level);
      PlayerRecord expected = ts.session.record;
      rule.raise(expected);
      applyOutcome(ts.session, n);
      EXPECT_EQ(ts.session.record, expected);
      EXPECT_EQ(ts.session.fairyFlag, rule.fairy ? 1 : 0);
    }
  }
}

// Spot checks written out by hand, so the rules above cannot drift with the game.
TEST(Outcomes, LevelFourRaisesByHand) {
  const struct {
    std::string_view name;
    void (*expect)(PlayerRecord&);
  } cases[] = {
      {"Ch", [](PlayerRecord& r) { r.statCh = 15; }}, {"Ge", [](PlayerRecord& r) { r.statGe = 40; }},
      {"Xp", [](PlayerRecord& r) { r.statXp = 330; }}, {"De", [](PlayerRecord& r) { r.statDe = 80; }},
      {"St", [](PlayerRecord& r) { r.statSt = 90; }},  {"Hs", [](PlayerRecord& r) { r.statHs = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    tavrin::test::TestSession ts;
    ts.session.record = withLevel(4);
    PlayerRecord expected = ts.session.record;
    c.expect(expected);
    applyOutcome(ts.session, outcomeNumber(c.name));
    EXPECT_EQ(ts.session.record, expected);
    EXPECT_EQ(ts.session.fairyFlag, 0);
  }
}

TEST(Outcomes, FlagsAlreadySetStaySet) {
  tavrin::test::TestSession ts;
  ts.session.fairyFlag = 1;
  ts.session.record.statHs = 1;
  const PlayerRecord before = ts.session.record;
  applyOutcome(ts.session, outcomeNumber("fairy"));
  applyOutcome(ts.session, outcomeNumber("Hs"));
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
  applyOutcome(ts.session, outcomeNumber("Ch"));
  applyOutcome(ts.session, outcomeNumber("Ge"));
  applyOutcome(ts.session, outcomeNumber("De"));
  applyOutcome(ts.session, outcomeNumber("Xp"));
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
    applyOutcome(ts.session, outcomeNumber("St"));
    EXPECT_EQ(ts.session.record.statSt, 32760);
  }
  for (std::string_view name : {"Ge", "De", "St"}) {
    SCOPED_TRACE(std::string(name));
    tavrin::test::TestSession ts;
    ts.session.record.level = name == "Ge" ? 6554 : 3277;  // x 5 = 32770, x 10 = 32770
    const PlayerRecord before = ts.session.record;
    try {
      applyOutcome(ts.session, outcomeNumber(name));
      ADD_FAILURE() << "no overflow";
    } catch (const tavrin::KitError& e) {
      EXPECT_EQ(e.number, 6);
    }
    EXPECT_EQ(ts.session.record, before);
  }
  tavrin::test::TestSession ts;
  ts.session.record.level = 32767;
  applyOutcome(ts.session, outcomeNumber("Xp"));
  EXPECT_EQ(ts.session.record.statXp, 32767 * 75);
}

TEST(Draw, MapsTheUniformValueOntoTheOutcomesInEqualShares) {
  auto drawn = [](double r) {
    tavrin::test::TestSession ts;
    ts.session.uniform = [r] { return r; };
    return drawOutcome(ts.session);
  };
  for (int n = 1; n <= kOutcomeCount; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(drawn((n - 1 + 1e-9) / kOutcomeCount), n);
    EXPECT_EQ(drawn((n - 1e-9) / kOutcomeCount), n);
  }
  EXPECT_EQ(drawn(0.0), 1);
  EXPECT_EQ(drawn(std::nextafter(1.0, 0.0)), kOutcomeCount);
  // A test names the outcome it wants; the draw it gets picks that outcome.
  for (const auto& rule : tavrin::test::stoneRules()) {
    SCOPED_TRACE(std::string(rule.name));
    EXPECT_EQ(drawn(drawFor(rule.name)), outcomeNumber(rule.name));
  }
}

// On the test seam's fixed seed, so it cannot flake: the draws are the engine's own in
// order (one engine, never seeded again), and every outcome comes out equally often.
TEST(Draw, OutcomesEquallyOftenOnAFixedSeed) {
  constexpr int kDraws = 20000;
  tavrin::test::TestSession ts;
  ts.session.seedRandom(20261225);
  std::mt19937 reference(20261225);
  std::vector<int> counts(kOutcomeCount);
  for (int i = 0; i < kDraws; ++i) {
    const int outcome = drawOutcome(ts.session);
    ASSERT_GE(outcome, 1);
    ASSERT_LE(outcome, kOutcomeCount);
    ++counts[static_cast<std::size_t>(outcome - 1)];
    if (i < 100) {
      const double r = std::generate_canonical<double, 53>(reference);
      EXPECT_EQ(outcome, static_cast<int>(std::floor(r * kOutcomeCount)) + 1) << "draw " << i;
    }
  }
  const double expected = static_cast<double>(kDraws) / kOutcomeCount;
  double chiSquare = 0;
  for (int n : counts) chiSquare += (n - expected) * (n - expected) / expected;
  RecordProperty("chi_square", std::to_string(chiSquare));
  // The bound chance exceeds once in a thousand seeds (Wilson and Hilferty's cube: 27.9 for
  // nine degrees of freedom).
  const double k = kOutcomeCount - 1, z = 3.0902;
  const double bound = k * std::pow(1 - 2 / (9 * k) + z * std::sqrt(2 / (9 * k)), 3);
  EXPECT_LT(chiSquare, bound) << ::testing::PrintToString(counts);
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
    EXPECT_EQ(drawsA.back(), static_cast<int>(std::floor(r * kOutcomeCount)) + 1) << "seeded again at draw " << i;
  }
  for (int i = 0; i < 32; ++i) drawsB.push_back(drawOutcome(b.session));
  EXPECT_EQ(a.clock.now().second, b.clock.now().second);
  EXPECT_NE(drawsA, drawsB);
}

}  // namespace
}  // namespace parwick
