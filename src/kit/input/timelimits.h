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
void timeLimitExit(Session& s, std::int16_t kind);
void drawStatusLine(Session& s);

}  // namespace tavrin
