/*
 * Stands in for time, the remote line and the session so that tests run without real waiting. Fake
 * time is one millisecond counter that moves only when a test advances it or the code under test
 * waits; each move then runs the scheduled actions now due. PollingClock looks at real descriptors
 * first and passes to the fake clock only when none is ready.
 */
#include "tavrin/testing/fakes.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"

#include <poll.h>

#include <stdexcept>
#include <vector>

#include "tavrin/errors.h"

namespace tavrin::test {

FakeClock::FakeClock() { setTime(12, 0, 0); }

// Moves midnight, not the counter, so deadlines and scheduled actions keep their distance. After
// 23:59:59, advancing 1000 ms makes now() give 00:00:00 with the day one higher; the month never
// carries.
void FakeClock::setTime(int hour, int minute, int second, int millisecond) {
  dayStartMs_ = nowMs_ - ((hour * 3600LL + minute * 60LL + second) * 1000 + millisecond);
}

void FakeClock::setDate(int year, int month, int day) {
  year_ = year;
  month_ = month;
  day_ = day;
}

void FakeClock::advance(std::int64_t milliseconds) {
  std::int64_t target = nowMs_ + milliseconds;
  while (true) {
    auto it = schedule_.begin();
    if (it == schedule_.end() || it->first > target) break;
    // An action already overdue must not turn the clock back.
    if (it->first > nowMs_) nowMs_ = it->first;
    runDue();
  }
  nowMs_ = target;
}

void FakeClock::at(std::int64_t monotonic, std::function<void()> action) {
  schedule_.emplace(monotonic, std::move(action));
}

void FakeClock::runDue() {
  while (!schedule_.empty() && schedule_.begin()->first <= nowMs_) {
    auto action = std::move(schedule_.begin()->second);
    // Taken out before it runs, because the action may itself schedule more or move the clock.
    schedule_.erase(schedule_.begin());
    action();
  }
}

LocalTime FakeClock::now() {
  std::int64_t sinceMidnight = nowMs_ - dayStartMs_;
  std::int64_t days = sinceMidnight / 86'400'000;
  sinceMidnight %= 86'400'000;
  LocalTime t;
  t.year = year_;
  t.month = month_;
  t.day = day_ + static_cast<int>(days);
  t.hour = static_cast<int>(sinceMidnight / 3'600'000);
  t.minute = static_cast<int>(sinceMidnight / 60'000 % 60);
  t.second = static_cast<int>(sinceMidnight / 1000 % 60);
  t.millisecond = static_cast<int>(sinceMidnight % 1000);
  return t;
}

void FakeClock::waitUntil(std::int64_t deadline, std::span<const int>) {
  ++waits;
  if (deadline > limitMs + 1'000'000) throw std::runtime_error("FakeClock: wait past the test's limit");
  std::int64_t target = deadline;
  // Stops at the first scheduled action, so a wait can return before its deadline and the caller
  // must look again.
  if (!schedule_.empty() && schedule_.begin()->first < target) target = schedule_.begin()->first;
  if (target > nowMs_) nowMs_ = target;
  if (nowMs_ - 1'000'000 > limitMs) throw std::runtime_error("FakeClock: test ran past its limit");
  runDue();
}

Clock::Room FakeClock::waitForRoom(int fd, std::int64_t deadline, int) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) > 0) {
    // Checked before the error bits: a descriptor that reports both counts as ready.
    if (p.revents & POLLOUT) return Room::Ready;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Room::Gone;
  }
  waitUntil(deadline, {});
  return Room::NotYet;
}

void PollingClock::waitUntil(std::int64_t deadline, std::span<const int> sources) {
  std::vector<pollfd> fds;
  for (int fd : sources)
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
    // Fake time stands still on this path, so a caller that leaves its input unread would loop
    // forever; the count ends that with an exception.
    if (++instantWakes > spinLimit) throw std::runtime_error("PollingClock: the wait spins");
    return;
  }
  fake.waitUntil(deadline, sources);
}

void RecordingLine::send(std::string_view bytes) {
  ++sends;
  for (char c : bytes) {
    if (lost) return;
    // A negative dropAfter never drops the line. With 3, sending "hello" records "hel" and the
    // fourth byte loses the line; sending just three bytes leaves it up.
    if (dropAfter == 0) {
      lost = true;
      return;
    }
    sent += c;
    if (dropAfter > 0) --dropAfter;
  }
}

TestSession::TestSession() : session(clock, console) {
  Session& s = session;
  s.kitTrue = 1;
  s.crlf = "\r\n";
  s.boolText = {"FALSE", "TRUE", ""};
  s.currentForeground = 7;
  s.output.screen.initLocalScreen();
  s.exit.recordLoaded = true;
}

RecordingLine& TestSession::attachLine() {
  auto owned = std::make_unique<RecordingLine>();
  // Taken before the move below, which leaves owned empty.
  line = owned.get();
  session.line.comm.attach(std::move(owned));
  session.line.comm.commSetCarrierWatch(2);
  session.line.comm.enableCarrierEvent(true);
  return *line;
}

// Other exceptions pass through, so a real failure is not mistaken for an ended session.
bool TestSession::ends(const std::function<void()>& f) {
  try {
    f();
  } catch (const SessionEnd&) {
    return true;
  }
  return false;
}

std::string rowText(const ScreenImage& image, int row) {
  std::string out;
  for (int c = 1; c <= kScreenColumns; ++c) out += static_cast<char>(image.at(row, c).ch);
  return out;
}

}  // namespace tavrin::test
