#pragma once
// The time room: the caller's minutes and the status line.
// Private to the kit: a door sees it as s.time, a name only.
#include <cstdint>
#include <string>

namespace tavrin {

namespace detail {

// Time limits and the status line.
struct TimeRoom {
  std::int16_t lastTimeLeft = 0;
  std::int32_t expiryMinute = 0;  // 32 bits: large minute counts from a drop file cannot overflow
  bool expiryFixed = false;       // the first updateTimeLeft of a run always fixes the expiry
  // The caller's minutes are counted on the monotonic clock, so a step of the wall clock
  // (daylight saving, a clock set by hand) never moves them: minute boundaries fall every
  // 60 s from the local minute the first updateTimeLeft saw begin.
  std::int64_t minuteGridStart = 0;  // monotonic ms at which that local minute began
  std::int32_t minuteGridFirst = 0;  // its minute of day
  std::int16_t statusTimeLeft = 0;
  std::string statusText;
  std::int16_t cursorParked = 0;
};

}  // namespace detail

}  // namespace tavrin
