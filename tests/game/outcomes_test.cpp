#include <gtest/gtest.h>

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

}  // namespace
}  // namespace parwick
