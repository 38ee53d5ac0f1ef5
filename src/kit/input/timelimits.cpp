/*
 * Counts the caller's remaining minutes down against a fixed expiry and paints the status row from
 * the result. The countdown state is kept in s.time: updateTimeLeft lays a minute grid and an
 * expiry on its first call, and timeLeftFallsAt reads the same grid to find the next boundary.
 * drawStatusLine picks one of two layouts, each of which repaints only when the value it remembers
 * from its last painting has changed. timeLimitExit shows a closing message and hands over to the
 * terminating code.
 */
#include "kit/input/timelimits.h"
#include "kit/output/output_room.h"
#include "kit/input/time_room.h"
#include "kit/session/exit_room.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "tavrin/output.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"

namespace tavrin {
namespace {

constexpr std::uint8_t kStatusAttribute = 0x2F;  // white on green
constexpr int kStatusRow = kScreenRows;

constexpr std::int64_t kMinuteMs = 60'000;

// The current minute on the grid, counted from the midnight before the grid began: past
// midnight it goes on from 1440.
std::int64_t gridMinute(const Session& s, std::int64_t monotonic) {
  // With a first minute of 615 and 125,000 ms elapsed, two whole minutes have passed and the
  // result is 617. A reading before the grid's start counts as the first minute.
  const std::int64_t elapsed = monotonic - s.time.minuteGridStart;
  return s.time.minuteGridFirst + (elapsed >= 0 ? elapsed / kMinuteMs : 0);
}

std::int16_t clampToInt16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// A number as the status line shows it: a blank in place of the sign when not negative.
std::string signedText(std::int64_t v) {
  std::string text(v < 0 ? 0 : 1, ' ');
  text += std::to_string(v);
  return text;
}

// Writes text on the status row from column on; what does not fit the row is cut.
void putStatus(Session& s, int column, std::string_view text) {
  ScreenImage& image = s.output.screen.image();
  if (column < 1) column = 1;
  for (std::size_t i = 0; i < text.size() && column + static_cast<int>(i) <= kScreenColumns; ++i)
    image.at(kStatusRow, column + static_cast<int>(i)) =
        TextCell{static_cast<std::uint8_t>(text[i]), kStatusAttribute};
}

// Sets cursorParked only when it really hid the cursor, so restoreCursor does nothing where the
// hardware cursor is not moved.
void parkCursor(Session& s) {
  if (s.output.screen.moveHardwareCursor == 0) return;
  s.output.screen.image().cursorVisible = false;
  s.time.cursorParked = 1;
}

void restoreCursor(Session& s) {
  if (s.time.cursorParked == 0) return;
  ScreenImage& image = s.output.screen.image();
  image.cursorRow = s.output.screen.cursorRow;
  image.cursorColumn = s.output.screen.cursorColumn;
  image.cursorVisible = true;
  s.time.cursorParked = 0;
}

std::string numericField(std::string_view label, std::int64_t value, int width) {
  const std::string digits = std::to_string(value < 0 ? -value : value);
  std::string field(label);
  if (value < 0) field += '-';
  field += digits;
  // The width covers the digits and one blank, not the label or a minus sign: 25 at width 7 gets 4
  // blanks.
  const int pad = width - (static_cast<int>(digits.size()) + 1);
  if (pad > 0) field.append(static_cast<std::size_t>(pad), ' ');
  return field;
}

std::string debugStatusText(const Session& s) {
  const PlayerRecord& r = s.record;
  std::string text = numericField("Hp", r.statHp, 7) + numericField("Mh", r.statMh, 7) +
                     numericField("Xp", r.statXp, 10) + numericField("Go", r.statGo, 10) +
                     numericField("St", r.statSt, 7) + numericField("De", r.statDe, 7) +
                     numericField("Ch", r.statCh, 7) + numericField("Ge", r.statGe, 7) + "Hs";
  // The range check must come before the indexing, and the empty check before front(). If either
  // fails, "Hs" stands without a letter.
  if (r.statHs >= 0 && r.statHs <= 2 && !s.boolText[r.statHs].empty())
    text += s.boolText[r.statHs].front();
  return text + "  ";
}

void drawNormalStatus(Session& s) {
  if (s.timeLeft == s.time.statusTimeLeft) return;
  parkCursor(s);
  // Blanking the row first removes leftovers of longer text. The later pieces overwrite the
  // earlier ones where they overlap.
  putStatus(s, 1, std::string(kScreenColumns, ' '));
  std::string name(1, ' ');
  name += trimRight(s.statusLineName);
  putStatus(s, 1, name);
  const std::string_view door = trimRight(s.doorName), version = trimRight(s.doorVersion);
  // Centres the title on column 41: lengths 6 and 4 give column 36, and the 11 characters with the
  // blank end at 46.
  const int column = 41 - static_cast<int>(door.size() + version.size()) / 2;
  std::string doorText(door);
  doorText += ' ';
  doorText += version;
  putStatus(s, column, doorText);
  std::string timeText("TimeLeft:");
  timeText += signedText(s.timeLeft);
  putStatus(s, 67, timeText);
  s.time.statusTimeLeft = s.timeLeft;
  restoreCursor(s);
}

void drawDebugStatus(Session& s) {
  std::string text = debugStatusText(s);
  if (text == s.time.statusText) return;
  parkCursor(s);
  putStatus(s, 1, std::string(kScreenColumns, ' '));
  putStatus(s, 1, text);
  restoreCursor(s);
  s.time.statusText = std::move(text);
}

}  // namespace

std::int16_t minutesSinceMidnight(Session& s) {
  return static_cast<std::int16_t>(minuteOfDay(s.clock.now()));
}

void updateTimeLeft(Session& s, std::int16_t& t) {
  const std::int64_t monotonic = s.clock.monotonicMillis();
  // The first call of a run always fixes the expiry, also for 0 minutes; it also lays the
  // minute grid on the local minute it finds.
  if (!s.time.expiryFixed) {
    const LocalTime now = s.clock.now();
    // Goes back to the start of the running local minute: at 20.5 s into it, the first boundary
    // comes 39.5 s from now.
    s.time.minuteGridStart = monotonic - (now.second * 1000LL + now.millisecond);
    s.time.minuteGridFirst = minuteOfDay(now);
  }
  const std::int64_t current = gridMinute(s, monotonic);
  // A t other than the one last handed out means new minutes were granted, so the expiry moves. At
  // minute 600, t = 30 sets it to 630; at 605 an untouched t becomes 25, while a t set to 40 moves
  // the expiry to 645.
  if (!s.time.expiryFixed || t != s.time.lastTimeLeft) {
    s.time.expiryMinute = static_cast<std::int32_t>(current + t);
    s.time.expiryFixed = true;
  }
  t = clampToInt16(static_cast<std::int64_t>(s.time.expiryMinute) - current);
  // Remembers the clamped value, the same one the caller holds, so the next call does not take it
  // for a new grant.
  s.time.lastTimeLeft = t;
}

std::int64_t timeLeftFallsAt(const Session& s) {
  if (!s.time.expiryFixed) return s.clock.monotonicMillis();
  const std::int64_t monotonic = s.clock.monotonicMillis();
  return s.time.minuteGridStart + (gridMinute(s, monotonic) - s.time.minuteGridFirst + 1) * kMinuteMs;
}

void timeLimitExit(Session& s, std::int16_t kind) {
  std::string_view text;
  if (kind == 1) text = "Time expired! Terminating ...";
  if (kind == 2) text = "KeyBoard TimeOut! Terminating ...";
  // Any other kind leaves the session untouched.
  if (text.empty()) return;
  // A reason already recorded is kept.
  if (!s.exit.wayOutReason) s.exit.wayOutReason = kind == 1 ? WayOutReason::TimeExpired : WayOutReason::Inactivity;
  clearScreen(s);
  printText(s, 2, 0, 0, text, true);
  terminateWithMessage(s, 1, text);
}

void drawStatusLine(Session& s) {
  // The test for nonzero keeps two zero values from matching and choosing the debug layout.
  if (s.debugMode == s.kitTrue && s.kitTrue != 0)
    drawDebugStatus(s);
  else
    drawNormalStatus(s);
}

}  // namespace tavrin
