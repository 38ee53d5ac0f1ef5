// Preloaded into the real door by the check-against-door test (LD_PRELOAD): the door's short
// waits (its one-second pauses, the error routine's waits for a file) pass at once, as if
// the time had gone by with nothing happening, so hundreds of doors run in seconds. A wait
// that something ends early (a key, a signal) is a real one; longer waits (a key wait up
// to the next minute) are real too, so the door's minutes still fall with the clock.
#include <dlfcn.h>
#include <poll.h>
#include <time.h>

#include <atomic>

namespace {

using Poll = int (*)(pollfd*, nfds_t, int);
using ClockGetTime = int (*)(clockid_t, timespec*);

constexpr int kShortWaitMs = 1500;
std::atomic<long long> skippedNanos{0};

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t n, int timeoutMs) {
  static const auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  if (timeoutMs <= 0 || timeoutMs > kShortWaitMs) return real(fds, n, timeoutMs);
  const int r = real(fds, n, 0);
  if (r == 0) skippedNanos += static_cast<long long>(timeoutMs) * 1'000'000;
  return r;
}

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  static const auto real = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int r = real(id, ts);
  if (r != 0 || id == CLOCK_PROCESS_CPUTIME_ID || id == CLOCK_THREAD_CPUTIME_ID) return r;
  const long long total = static_cast<long long>(ts->tv_sec) * 1'000'000'000 + ts->tv_nsec + skippedNanos.load();
  ts->tv_sec = static_cast<time_t>(total / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(total % 1'000'000'000);
  return 0;
}
