#include "kit/input/timelimits.h"
#include "kit/output/output_room.h"

#include <gtest/gtest.h>

#include "tavrin/keys.h"
#include "tavrin/text.h"
#include "tavrin/testing/fakes.h"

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

// The wall clock steps while the monotonic clock runs on: both changes of daylight saving
// (Europe/London 2026) and a clock set by hand. Only the minute boundary that really passed
// counts.
struct ClockStep {
  const char* label;
  int year, month, day;
  int hour, minute, second;       // local time when the count starts
  std::int64_t beforeStepMs;      // time that passes, then the wall clock shows...
  int toHour, toMinute, toSecond;  // ...this local time (hour -1: no step)
  std::int64_t afterStepMs;       // more time that passes
  std::int16_t expected;          // of 30 minutes
};

class WallClockSteps : public ::testing::TestWithParam<ClockStep> {};

TEST_P(WallClockSteps, MoveOnlyWithTheMinutesThatPassed) {
  const ClockStep& c = GetParam();
  test::TestSession ts;
  Session& s = ts.session;
  ts.clock.setDate(c.year, c.month, c.day);
  ts.clock.setTime(c.hour, c.minute, c.second);
  s.timeLeft = 30;
  updateTimeLeft(s, s.timeLeft);
  ts.clock.advance(c.beforeStepMs);
  if (c.toHour >= 0) ts.clock.setTime(c.toHour, c.toMinute, c.toSecond);
  updateTimeLeft(s, s.timeLeft);
  ts.clock.advance(c.afterStepMs);
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateTimeLeft, WallClockSteps,
    ::testing::Values(
        // 01:00 GMT becomes 02:00 BST: half a minute later one boundary has passed.
        ClockStep{"SpringForward", 2026, 3, 29, 0, 59, 30, 30'000, 2, 0, 0, 0, 29},
        // 02:00 BST becomes 01:00 GMT.
        ClockStep{"AutumnBack", 2026, 10, 25, 1, 59, 30, 30'000, 1, 0, 0, 0, 29},
        // Set by hand an hour on, then back, in the middle of a minute: the boundaries keep
        // falling 60 s apart from the first one.
        ClockStep{"StepForwardAnHour", 2026, 6, 10, 14, 20, 10, 0, 15, 20, 10, 49'999, 30},
        ClockStep{"StepForwardAnHourThenABoundary", 2026, 6, 10, 14, 20, 10, 0, 15, 20, 10, 50'000, 29},
        ClockStep{"StepBackAnHour", 2026, 6, 10, 14, 20, 10, 20'000, 13, 20, 30, 30'000, 29},
        ClockStep{"StepBackToYesterday", 2026, 6, 10, 0, 0, 10, 0, 23, 0, 10, 110'000, 28},
        // Midnight passing as it should still counts.
        ClockStep{"Midnight", 2026, 12, 31, 23, 59, 30, 30'000, -1, 0, 0, 60'000, 28}),
    [](const ::testing::TestParamInfo<ClockStep>& info) { return std::string(info.param.label); });

TEST(UpdateTimeLeft, FallsAtTheMomentTheNextBoundaryIsDue) {
  test::TestSession ts;
  Session& s = ts.session;
  ts.clock.setTime(9, 15, 42, 250);
  s.timeLeft = 20;
  updateTimeLeft(s, s.timeLeft);
  const std::int64_t due = timeLeftFallsAt(s);
  EXPECT_EQ(due - ts.clock.monotonicMillis(), 17'750);
  ts.clock.setTime(10, 15, 42, 250);  // a step of the wall clock does not move it
  EXPECT_EQ(timeLeftFallsAt(s), due);
  ts.clock.advance(17'749);
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, 20);
  ts.clock.advance(1);
  updateTimeLeft(s, s.timeLeft);
  EXPECT_EQ(s.timeLeft, 19);
  EXPECT_EQ(timeLeftFallsAt(s), due + 60'000);
}

// A caller with 90 minutes who keeps typing across the spring change: the key wait counts
// one minute, so neither limit fires.
TEST(UpdateTimeLeft, ACallerTypingAcrossTheSpringChangeIsNotTimedOut) {
  test::TestSession ts;
  Session& s = ts.session;
  ts.attachLine();
  ts.clock.setDate(2026, 3, 29);
  ts.clock.setTime(0, 59, 50);
  s.timeLeft = 90;
  ts.clock.after(10'000, [&] { ts.clock.setTime(2, 0, 0); });
  ts.clock.after(15'000, [&] { ts.console.press("k"); });
  std::string key;
  EXPECT_FALSE(ts.ends([&] { key = getKey(s); }));
  EXPECT_EQ(key, "k");
  EXPECT_EQ(s.timeLeft, 89);
}

// After the wall clock is set half a minute on, a waiting getKey still wakes when the
// count falls, not at the next minute the clock shows.
TEST(UpdateTimeLeft, AKeyWaitWakesWhenTheCountFallsAfterAStep) {
  test::TestSession ts;
  Session& s = ts.session;
  ts.attachLine();
  ts.clock.setTime(10, 0, 10);
  s.timeLeft = 30;
  ts.clock.after(5'000, [&] { ts.clock.setTime(10, 0, 45); });
  std::int16_t countAt51 = -1;
  ts.clock.after(51'000, [&] { countAt51 = s.timeLeft; });
  ts.clock.after(52'000, [&] { ts.console.press("k"); });
  EXPECT_EQ(getKey(s), "k");
  EXPECT_EQ(countAt51, 29);
}

// While a key wait sleeps, the status line shows the minutes as they are now.
TEST(UpdateTimeLeft, TheStatusLineShowsTheCountAsItFalls) {
  test::TestSession ts;
  Session& s = ts.session;
  ts.attachLine();
  s.doorName = fixedWidth("The Parwick Stone", 30);
  s.doorVersion = fixedWidth(" v1.0", 10);
  ts.clock.setTime(10, 0, 50);
  s.timeLeft = 30;
  std::string rowAt11;
  ts.clock.after(11'000, [&] { rowAt11 = test::rowText(s.output.screen.image(), 25); });
  ts.clock.after(12'000, [&] { ts.console.press("k"); });
  EXPECT_EQ(getKey(s), "k");
  EXPECT_NE(rowAt11.find("TimeLeft: 29"), std::string::npos) << rowAt11;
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
