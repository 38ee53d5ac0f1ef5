// One "?" at the castle as the caller gets it, timed the same way by every benchmark that
// times it: on the pty's master side, from the write of the key to the read that brings the
// answer's first bytes, and to the read that completes it (its last byte). The answer is
// what the program sent for the first "?"; every later one is compared with it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/door_drive.h"

namespace bench {

using tavrin::test::PtyProcess;

struct RedrawTiming {
  double firstByte = -1;  // µs from the write of "?" to the read of the answer's first bytes
  double lastByte = -1;   // µs from the write of "?" to the read of its last byte
  bool same = true;       // the bytes were the answer's, byte for byte
};

// Whatever is left to read on fd, within ms.
inline void drain(int fd, int ms) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, ms) > 0 && read(fd, buf, sizeof buf) > 0) {
  }
}

// Nothing left to read, and the program asleep waiting for its next key (the door drops
// keys typed before its key wait begins). The settling is not timed.
inline void settle(PtyProcess& p) {
  drain(p.masterFd(), 0);
  if (!p.waitUntilReading(1000)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Types "?" and reads until `size` bytes came or, with an answer to match, until what came
// ends as the answer ends. Empty when that did not happen within timeoutMs.
inline std::optional<RedrawTiming> timeRedraw(PtyProcess& p, const std::string& answer, std::size_t size = 0,
                                              std::string* got = nullptr, int timeoutMs = 1000) {
  using Clock = std::chrono::steady_clock;
  const auto micros = [](Clock::time_point from) {
    return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
  };
  if (size == 0) size = answer.size();
  const std::string tail = answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 16));
  settle(p);
  std::string in;
  char buf[8192];
  RedrawTiming t;
  const auto start = Clock::now();
  if (write(p.masterFd(), "?", 1) != 1) return std::nullopt;
  pollfd fd{p.masterFd(), POLLIN, 0};
  while (in.size() < size || !in.ends_with(tail)) {
    const int left = timeoutMs - static_cast<int>(micros(start) / 1000);
    if (left <= 0 || poll(&fd, 1, left) <= 0) return std::nullopt;
    const ssize_t n = read(p.masterFd(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    if (in.empty()) t.firstByte = micros(start);
    in.append(buf, static_cast<std::size_t>(n));
  }
  t.lastByte = micros(start);
  t.same = answer.empty() || in == answer;
  if (got) *got = std::move(in);
  return t;
}

// Everything the program sends for one "?": the answer later rounds are timed against.
inline std::string castleAnswer(PtyProcess& p) {
  std::string screen;
  (void)p.readFor(100);  // the rest of what came before, read or still on its way
  if (!timeRedraw(p, "", 1, &screen)) return "";
  for (std::string more; !(more = p.readFor(200)).empty();) screen += more;
  return screen;
}

// The permille-th smallest of v; -1 when v is empty.
inline double percentile(std::vector<double> v, std::size_t permille) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * permille / 1000)];
}

}  // namespace bench
