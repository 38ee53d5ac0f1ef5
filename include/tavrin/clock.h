#pragma once
// Time of day and waiting. The kit never sleeps or reads the clock except through here,
// so tests run with a clock they set.
#include <cstdint>
#include <span>
#include <string>

namespace tavrin {

struct LocalTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// "mm-dd-yyyy" and "hh:mm:ss" (24-hour clock).
std::string dateText(const LocalTime&);
std::string timeText(const LocalTime&);
int minuteOfDay(const LocalTime&);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime now() = 0;
  // Milliseconds on a clock that never goes back.
  virtual std::int64_t monotonicMillis() = 0;
  // Blocks until monotonicMillis() reaches deadline, or earlier when one of `sources`
  // (descriptors) becomes readable or hung up, or a signal arrives. Returns at once
  // when the deadline has passed.
  virtual void waitUntil(std::int64_t deadline, std::span<const int> sources) = 0;
  // Blocks until fd has room for writing or is gone, the deadline passes, a signal
  // arrives or `watched` (when not -1) becomes readable (poll(2) on this clock's deadline
  // unless a clock knows better).
  enum class Room { Ready, Gone, NotYet, Watched };
  virtual Room waitForRoom(int fd, std::int64_t deadline, int watched = -1);
};

// The real clock: local time of day, CLOCK_MONOTONIC, poll(2).
class SystemClock final : public Clock {
 public:
  LocalTime now() override;
  std::int64_t monotonicMillis() override;
  void waitUntil(std::int64_t deadline, std::span<const int> sources) override;
};

}  // namespace tavrin
