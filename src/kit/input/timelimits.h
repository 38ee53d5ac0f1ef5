#pragma once
#include <cstdint>

namespace tavrin {
struct Session;

std::int16_t minutesSinceMidnight(Session& s);
void updateTimeLeft(Session& s, std::int16_t& t);
void timeLimitExit(Session& s, std::int16_t kind);
void drawStatusLine(Session& s);

}  // namespace tavrin
