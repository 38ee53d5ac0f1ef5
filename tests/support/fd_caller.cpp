/*
 * Talks to a door over plain descriptors and follows it through a watcher's screen. What the door
 * sends gathers in got, which is only ever added to here, so a search can start from an earlier
 * length to skip old output. The caller's end is read only inside pump; a test that waits on
 * something else must keep pumping, or the door may block on a full pipe or socket.
 */
#include "support/fd_caller.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/door_drive.h"
#include "support/door_run.h"

namespace tavrin::test {

using SteadyClock = std::chrono::steady_clock;

PtyProcess startDoorOn(const DoorDir& dir, int in, int out) {
  PtyOptions options = xtermTerminal();
  options.workingDirectory = dir.host.string();
  options.descriptors = {{in, 0}, {out, 1}};
  return PtyProcess::exec(PARWICK_BINARY, {"/CP" + dir.door.string(), "/N1"}, options);
}

void FdCaller::write(const std::string& bytes) {
  ASSERT_EQ(::write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

bool FdCaller::pump(int ms) {
  pollfd p{out, POLLIN, 0};
  // A timeout or a failed poll leaves the line open, so whoever loops on this needs a deadline.
  if (ended || ::poll(&p, 1, ms) <= 0) return !ended;
  char buffer[8192];
  const ssize_t n = ::read(out, buffer, sizeof buffer);
  if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ended = true;
  return !ended;
}

bool FdCaller::saw(const std::string& text, std::size_t from) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
  // The search covers everything from `from`, so text split over two reads is found once its
  // second half arrives.
  while (got.find(text, from) == std::string::npos) {
    if (SteadyClock::now() > deadline || !pump(20)) return got.find(text, from) != std::string::npos;
  }
  return true;
}

bool FdCaller::endOfFile() {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
  while (pump(20)) {
    if (SteadyClock::now() > deadline) return false;
  }
  return true;
}

bool attachWatcher(WatchClient& watcher, const DoorDir& dir, const std::function<void()>& pump) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
  while (SteadyClock::now() < deadline) {
    const auto result = watcher.attach(dir.door.string(), 1, kDoorWait);
    if (result == WatchClient::Attach::Attached) return true;
    // NoDoor is tried again because the door may still be starting; any other refusal ends the
    // wait at once.
    if (result != WatchClient::Attach::NoDoor) return false;
    pump();
  }
  return false;
}

bool watchUntil(WatchClient& watcher, const std::function<bool()>& done, const std::function<void()>& pump,
                int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (SteadyClock::now() > deadline || !watcher.connected()) return false;
    // This poll only paces the loop: the callback runs even while the watcher is silent.
    pollfd p{watcher.fd(), POLLIN, 0};
    ::poll(&p, 1, 10);
    watcher.receive();
    pump();
  }
  return true;
}

bool watcherShows(WatchClient& watcher, const std::string& text, const std::function<void()>& pump) {
  return watchUntil(
      watcher,
      [&] {
        // Each row is searched alone, so text that wraps onto the next row is not found.
        for (int row = 1; row <= kScreenRows; ++row) {
          std::string line;
          for (int column = 1; column <= kScreenColumns; ++column)
            line.push_back(static_cast<char>(watcher.screen().at(row, column).ch));
          if (line.find(text) != std::string::npos) return true;
        }
        return false;
      },
      pump, kDoorWait);
}

}  // namespace tavrin::test
