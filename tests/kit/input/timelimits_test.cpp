#include "kit/input/timelimits.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace tavrin {
namespace {

TEST(MinutesSinceMidnight, HoursAndMinutesOfTheClock) {
  test::TestSession ts;
  for (auto [h, m, sec, want] : {std::tuple{0, 0, 0, 0}, {0, 1, 59, 1}, {12, 34, 56, 754},
                                 {23, 59, 59, 1439}}) {
    ts.clock.setTime(h, m, sec);
    EXPECT_EQ(minutesSinceMidnight(ts.session), want);
  }
}

TEST(UpdateTimeLeft, CountsDownAtEveryMinuteBoundaryAcrossMidnight) {
  test::TestSession ts;
  Session& s = ts.session;
  ts.clock.setTime(23, 58, 40);
  s.timeLeft = 10;
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, 10);
  const std::pair<int, std::int16_t> steps[] = {{20'000, 9}, {60'000, 8}, {60'000, 7}, {59'999, 7},
                                                {1, 6}};
  for (auto [ms, want] : steps) {
    ts.clock.advance(ms);
    updateTimeLeft(s, s.timeLeft);
    EXPECT_EQ(s.timeLeft, want);
  }
  // A day later the minutes go on counting.
  ts.clock.advance(24LL * 3600 * 1000);
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, 6 - 1440);
}

TEST(UpdateTimeLeft, AChangeFromOutsideFixesANewExpiry) {
  test::TestSession ts;
  Session& s = ts.session;
  s.timeLeft = 10;
  updateTimeLeft(s, s.timeLeft);
  ts.clock.advance(60'000);
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, 9);
  s.timeLeft = 14;  // F1
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, 14);
  ts.clock.advance(60'000);
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, 13);
}

TEST(UpdateTimeLeft, ZeroAtTheFirstCallStaysZero) {
  test::TestSession ts;
  ts.clock.setTime(18, 0, 0);
  ts.session.timeLeft = 0;
  updateTimeLeft(ts.session, ts.session.timeLeft);
  EXPECT_EQ(ts.session.timeLeft, 0);
}

TEST(UpdateTimeLeft, LargeValuesStayInRange) {
  test::TestSession ts;
  Session& s = ts.session;
  ts.clock.setTime(23, 59, 0);
  for (std::int16_t t : {std::int16_t{999}, std::int16_t{1000}, std::int16_t{32767},
                         std::int16_t{-32768}}) {
    s.timeLeft = t;
    updateTimeLeft(s, s.timeLeft);
    EXPECT_EQ(s.timeLeft, t);
  }
  s.timeLeft = -32768;
  ts.clock.advance(5 * 60'000);
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, -32768);  // clamped, never wrapped round to a large positive value
}

TEST(TimeLimitExit, KindsOneAndTwoEndTheVisitOthersReturn) {
  for (std::int16_t kind : {0, 3, -1, 100}) {
    test::TestSession ts;
    EXPECT_FALSE(ts.ends([&] { timeLimitExit(ts.session, kind); }));
  }
  for (std::int16_t kind : {1, 2}) {
    test::TestSession ts;
    EXPECT_TRUE(ts.ends([&] { timeLimitExit(ts.session, kind); }));
  }
}

}  // namespace
}  // namespace tavrin
