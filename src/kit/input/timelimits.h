#pragma once
#include <cstdint>

namespace tavrin {
struct Session;

std::int16_t minutesSinceMidnight(Session& s);
// Counts the caller's minutes on the monotonic clock: t falls by one at each local minute
// boundary, and a step of the wall clock never moves it.
void updateTimeLeft(Session& s, std::int16_t& t);
// The monotonic ms at which updateTimeLeft next lowers the count (now, before its first
// call): a key wait that finds nothing to do may sleep until then.
std::int64_t timeLeftFallsAt(const Session& s);
// Fewer minutes left than this at a key wait end the visit: "Time expired!".
inline constexpr std::int16_t kLeastMinutesLeft = 3;
void timeLimitExit(Session& s, std::int16_t kind);
void drawStatusLine(Session& s);

}  // namespace tavrin
