#include "kit/input/timelimits.h"
// Stub: filled in by the input work.
namespace tavrin {
std::int16_t minutesSinceMidnight(Session&) { return 0; }
void updateTimeLeft(Session&, std::int16_t&) {}
void timeLimitExit(Session&, std::int16_t) {}
void drawStatusLine(Session&) {}
}  // namespace tavrin
