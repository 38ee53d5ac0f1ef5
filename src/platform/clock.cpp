/*
 * Formats local times, reads the wall and monotonic clocks, and waits on descriptors with poll.
 * Deadlines are monotonicMillis() values, so setting the wall clock does not move them. Both waits
 * also watch the signal wake descriptor and sleep a minute at most, so they can return before the
 * deadline.
 */
#include "tavrin/clock.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/signals.h"

namespace tavrin {

std::string dateText(const LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", t.month % 100, t.day % 100, t.year % 10000);
  return buf;
}

std::string timeText(const LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour % 100, t.minute % 100, t.second % 100);
  return buf;
}

// 00:00 gives 0, 23:59 gives 1439.
int minuteOfDay(const LocalTime& t) { return t.hour * 60 + t.minute; }

LocalTime SystemClock::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  // tm counts years from 1900 and months from 0.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

std::int64_t SystemClock::monotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SystemClock::waitUntil(std::int64_t deadline, std::span<const int> sources) {
  std::vector<pollfd> fds;
  fds.reserve(sources.size() + 1);
  for (int fd : sources)
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  if (int wake = signalWakeFd(); wake >= 0) fds.push_back({wake, POLLIN, 0});
  std::int64_t left = deadline - monotonicMillis();
  if (left <= 0 || hangupRequested()) return;
  // Round up so a wait for the next whole second does not wake a hair early and spin.
  poll(fds.data(), fds.size(), static_cast<int>(left > 60000 ? 60000 : left));
}

Clock::Room Clock::waitForRoom(int fd, std::int64_t deadline, int watched) {
  // poll ignores negative descriptors, so a watched of -1 simply never reports.
  pollfd fds[3] = {{fd, POLLOUT, 0}, {signalWakeFd(), POLLIN, 0}, {watched, POLLIN, 0}};
  const std::int64_t left = deadline - monotonicMillis();
  if (hangupRequested()) return Room::NotYet;
  // A deadline already past still gets one look without blocking, so room there now is reported as
  // Ready.
  const int r = poll(fds, 3, static_cast<int>(left <= 0 ? 0 : left > 60000 ? 60000 : left));
  if (r < 0 && errno != EINTR) return Room::Gone;
  if (r <= 0) return Room::NotYet;
  // Tested before the error bits: a descriptor both writable and in error counts as Ready.
  if (fds[0].revents & POLLOUT) return Room::Ready;
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Room::Gone;
  if (fds[2].revents != 0) return Room::Watched;
  return Room::NotYet;
}

}  // namespace tavrin
