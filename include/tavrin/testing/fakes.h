#pragma once
// Fakes for the kit's narrow interfaces: a clock you set, keys you script, a line that
// records what was sent and can lose its carrier.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tavrin/line.h"
#include "tavrin/session.h"
#include "tavrin/clock.h"
#include "tavrin/console.h"

namespace tavrin::test {

// Time stands still until a wait moves it; scheduled actions run when their moment comes.
class FakeClock final : public Clock {
 public:
  FakeClock();
  // Sets the time of day (the date stays); does not run scheduled actions.
  void setTime(int hour, int minute, int second = 0, int millisecond = 0);
  void setDate(int year, int month, int day);
  void advance(std::int64_t milliseconds);
  // Runs action when the clock reaches `monotonic` (ms on monotonicMillis()).
  void at(std::int64_t monotonic, std::function<void()> action);
  void after(std::int64_t milliseconds, std::function<void()> action) {
    at(nowMs_ + milliseconds, std::move(action));
  }

  LocalTime now() override;
  std::int64_t monotonicMillis() override { return nowMs_; }
  void waitUntil(std::int64_t deadline, std::span<const int> sources) override;
  // A real descriptor with room (or gone) answers at once; otherwise time moves on to the
  // deadline, as when the reader never comes back.
  Room waitForRoom(int fd, std::int64_t deadline, int watched = -1) override;

  int waits = 0;
  // A test that waits this long has hung: waitUntil throws.
  std::int64_t limitMs = 48LL * 3600 * 1000;

 private:
  void runDue();
  std::int64_t nowMs_ = 1'000'000;
  std::int64_t dayStartMs_ = 0;  // monotonic ms at the last midnight
  int year_ = 2026, month_ = 12, day_ = 22;
  std::multimap<std::int64_t, std::function<void()>> schedule_;
};

// A FakeClock that sees its wait sources as poll(2) does: a wait with a source ready
// (readable or hung up) returns at once without moving time. A wait loop that never takes
// what woke it shows up as instant wakes without end, and is stopped with an exception.
class PollingClock final : public Clock {
 public:
  LocalTime now() override { return fake.now(); }
  std::int64_t monotonicMillis() override { return fake.monotonicMillis(); }
  void waitUntil(std::int64_t deadline, std::span<const int> sources) override;
  Room waitForRoom(int fd, std::int64_t deadline, int watched = -1) override {
    return fake.waitForRoom(fd, deadline, watched);
  }

  FakeClock fake;
  int instantWakes = 0;
  int spinLimit = 1000;
};

class FakeConsole final : public LocalConsole {
 public:
  void render(const ScreenImage& image) override {
    last = image;
    ++renders;
  }
  std::string readKey() override {
    if (keys.empty()) return {};
    std::string k = keys.front();
    keys.pop_front();
    return k;
  }
  bool keyPending() override { return !keys.empty(); }
  void bell() override { ++bells; }
  int waitFd() const override { return -1; }
  void restore() override { ++restores; }
  bool lost() const override { return gone; }

  void press(std::string key) { keys.push_back(std::move(key)); }
  void pressF(int n) { keys.push_back(std::string{'\0', static_cast<char>(58 + n)}); }

  std::deque<std::string> keys;
  ScreenImage last;
  int renders = 0, bells = 0, restores = 0;
  bool gone = false;  // the terminal went away
};

class RecordingLine final : public Line {
 public:
  bool charWaiting() override { return !lost && !incoming.empty(); }
  std::uint8_t readChar() override {
    if (incoming.empty()) return 0;
    auto c = static_cast<std::uint8_t>(incoming.front());
    incoming.pop_front();
    return c;
  }
  void send(std::string_view bytes) override;
  bool carrierLost() const override { return lost; }
  void setDtr(bool on) override {
    dtr = on;
    if (!on) lost = true;
  }
  void close() override { closed = true; }
  int waitFd() const override { return -1; }
  bool pollsCarrier() const override { return modemLines; }

  void type(std::string_view bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
  // The carrier goes after this many more bytes have been sent.
  void loseCarrierAfter(std::size_t bytes) { dropAfter = static_cast<long long>(bytes); }

  std::string sent;
  std::deque<char> incoming;
  bool lost = false;
  bool dtr = true;
  bool closed = false;
  bool modemLines = false;  // a serial device whose DCD is asked for
  long long dropAfter = -1;
  int sends = 0;
};

// A session on fakes, set up as start-up would leave it for output tests.
struct TestSession {
  TestSession();
  // Opens a recording line as the caller's (carrier watch on, event enabled).
  RecordingLine& attachLine();
  // Runs f and reports whether the session ended (SessionEnd) inside it.
  bool ends(const std::function<void()>& f);

  FakeClock clock;
  FakeConsole console;
  Session session;
  RecordingLine* line = nullptr;
};

// Row r (1-based) of an image as text, the cells' characters only.
std::string rowText(const ScreenImage& image, int row);

}  // namespace tavrin::test
