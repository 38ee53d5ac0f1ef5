// Preloaded into the real door by end-to-end tests (LD_PRELOAD): the monotonic clock runs
// PARWICK_TEST_CLOCK_SCALE times as fast as the real one, so minutes of the door's own
// time limits pass in seconds. The time of day is left alone.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace {

using ClockGetTime = int (*)(clockid_t, timespec*);

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  static const auto real = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
  static const double scale = [] {
    const char* text = std::getenv("PARWICK_TEST_CLOCK_SCALE");
    const double v = text != nullptr ? std::atof(text) : 1.0;
    return v > 0 ? v : 1.0;
  }();
  const int r = real(id, ts);
  if (r != 0 || (id != CLOCK_MONOTONIC && id != CLOCK_MONOTONIC_COARSE && id != CLOCK_MONOTONIC_RAW &&
                 id != CLOCK_BOOTTIME))
    return r;
  static const std::int64_t start = nanos(*ts);
  const auto scaled = start + static_cast<std::int64_t>(static_cast<double>(nanos(*ts) - start) * scale);
  ts->tv_sec = static_cast<time_t>(scaled / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(scaled % 1'000'000'000);
  return 0;
}
