#pragma once
// The output room: the local screen emulation, the sysop's console, what the terminal was sent.
// Private to the kit: a door sees it as s.output, a name only.
#include <cstdint>

#include "kit/output/screen.h"
#include "tavrin/console.h"
#include "tavrin/session.h"

namespace tavrin {

namespace detail {

// Output: the local screen emulation, the sysop's console, what the terminal was sent.
struct OutputRoom {
  explicit OutputRoom(LocalConsole& c) : console(c) {}
  LocalConsole& console;
  LocalScreen screen;
  // What the colour-sequence builder believes the terminal has.
  std::int16_t lastBlinkSent = 0;
  std::int16_t lastBackgroundSent = 0;
  std::int64_t lastRefreshMs = 0;  // the console last drawn, on the monotonic clock
};

}  // namespace detail

// Shows the grid on the sysop's console (before every wait, and now and then while busy).
void refreshLocal(Session& s);
// While a long send goes on (or waits for room): the grid shown at most every
// kSendRefreshMs. Gives the monotonic time of the next refresh due, 0 when it just drew.
inline constexpr std::int64_t kSendRefreshMs = 50;
std::int64_t refreshDuringSend(Session& s);

}  // namespace tavrin
