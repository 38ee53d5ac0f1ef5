// Preloaded into the real door by end-to-end tests (LD_PRELOAD): the test steps the door's
// clocks as a host's would be stepped. The file named by PARWICK_TEST_CLOCK_FILE holds two
// numbers of nanoseconds, "wall monotonic": the first is added to the time of day, the
// second to the monotonic clock. A third number, when not 0, stops the wall clock there
// (nanoseconds since the epoch). It is read at every call, so a test that replaces it
// (write, then rename) steps the clocks at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using ClockGetTime = int (*)(clockid_t, timespec*);

struct Offsets {
  long long wall = 0, monotonic = 0, frozenWall = 0;
};

Offsets readOffsets() {
  Offsets o;
  const char* path = std::getenv("PARWICK_TEST_CLOCK_FILE");
  if (path == nullptr) return o;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return o;
  char text[64] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n > 0) std::sscanf(text, "%lld %lld %lld", &o.wall, &o.monotonic, &o.frozenWall);
  return o;
}

void shift(timespec* ts, long long nanos) {
  const long long total = static_cast<long long>(ts->tv_sec) * 1'000'000'000 + ts->tv_nsec + nanos;
  ts->tv_sec = static_cast<time_t>(total / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(total % 1'000'000'000);
}

bool isWall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }
bool isMonotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW || id == CLOCK_BOOTTIME;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  static const auto real = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int r = real(id, ts);
  if (r != 0 || (!isWall(id) && !isMonotonic(id))) return r;
  const Offsets o = readOffsets();
  if (isWall(id) && o.frozenWall != 0) {
    ts->tv_sec = static_cast<time_t>(o.frozenWall / 1'000'000'000);
    ts->tv_nsec = static_cast<long>(o.frozenWall % 1'000'000'000);
    return 0;
  }
  shift(ts, isWall(id) ? o.wall : o.monotonic);
  return 0;
}

extern "C" time_t time(time_t* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}
