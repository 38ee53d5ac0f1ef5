// Key-to-screen latency of the real door in driver mode on a pty. At the castle the caller
// types "?" and the menu is drawn again: timed on the pty's master side from the write of
// the key to the read that brings the answer's first bytes (its clear screen, ESC[2J), as
// castle_redraw.h times it; redraw_bench times the same key to the answer's last byte.
// Peer: the pty echoing in cooked mode, no process in the loop (the kernel's floor).
// Then the same with a watcher on node1.sock that never reads. The menu drawn again leaves
// the screen as it was, which the door does not send again; so before each key the watcher
// presses F1 or F2 (time up, time down), and the changed status line goes to it as a whole
// screen it never reads. Its socket fills and the door drops it (it never waits for a
// watcher); a new one takes its place at once, so every key has a stuck watcher attached.
// Every key, the caller's and the watcher's, goes in once the door waits for keys again.
// Rounds with and without a watcher alternate in blocks, so a change in the machine's load
// falls on both alike.
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/keys.h"
#include "platform/watch_console.h"
#include "castle_redraw.h"
#include "support/door_drive.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::test::PtyProcess;

constexpr int kRounds = 1000;  // of each kind
constexpr int kBlock = 50;     // rounds in a row without, then with a watcher
constexpr int kWait = 5000;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Latencies {
  std::vector<double> micros;
  int missed = 0;    // keys not answered in time
  int differed = 0;  // answers that were not the first one byte for byte

  double median() const { return bench::percentile(micros, 500); }
  double p99() const { return bench::percentile(micros, 990); }
};

// One "?" at the castle, timed to the answer's first bytes; the rest is read too.
void redraw(PtyProcess& door, const std::string& answer, Latencies& into) {
  const auto t = bench::timeRedraw(door, answer);
  if (!t) {
    ++into.missed;
    bench::drain(door.masterFd(), 50);
    return;
  }
  into.differed += t->same ? 0 : 1;
  into.micros.push_back(t->firstByte);
}

const std::string kTimeUp{'\0', static_cast<char>(tavrin::kScanF1)};
const std::string kTimeDown{'\0', static_cast<char>(tavrin::kScanF2)};

// The minutes left on the status line of the watcher's screen, -1 when not shown.
int minutesShown(const tavrin::WatchClient& watcher) {
  const tavrin::ScreenImage& screen = watcher.screen();
  for (int row = 1; row <= tavrin::kScreenRows; ++row) {
    std::string text;
    for (int column = 1; column <= tavrin::kScreenColumns; ++column) text += static_cast<char>(screen.at(row, column).ch);
    const auto at = text.find("TimeLeft:");
    if (at != std::string::npos) return std::atoi(text.c_str() + at + 9);
  }
  return -1;
}

// A watcher that takes the first screen and never reads again; null when none attached.
std::unique_ptr<tavrin::WatchClient> attachStuck(const tavrin::test::DoorDir& dir) {
  auto watcher = std::make_unique<tavrin::WatchClient>();
  if (watcher->attach(dir.door.string(), 1, kWait) == tavrin::WatchClient::Attach::Attached) return watcher;
  std::fprintf(stderr, "no watcher: %s\n", watcher->reason().c_str());
  return nullptr;
}

// The door hung up on the watcher (it dropped it); what it sent stays unread.
bool droppedBy(const tavrin::WatchClient& watcher) {
  pollfd p{watcher.fd(), POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// The pty's own echo of `rounds` keys on master, median and 99th percentile in µs.
Latencies kernelEcho(int master, int rounds) {
  Latencies echo;
  for (int i = 0; i < rounds; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    char got = 0;
    const auto start = Clock::now();
    if (write(master, &key, 1) != 1) break;
    pollfd p{master, POLLIN, 0};
    while (got != key && poll(&p, 1, 200) > 0 && read(master, &got, 1) == 1) {
    }
    if (got == key) echo.micros.push_back(microsSince(start));
    else ++echo.missed;
  }
  return echo;
}

}  // namespace

int main() {
  Latencies alone, watched;
  std::vector<int> dropAfter;  // keys each stuck watcher lasted before the door dropped it
  bool ready = false;
  {
    tavrin::test::DoorDir dir;
    dir.layOut();
    PtyProcess door = tavrin::test::startDoor(dir);
    ready = tavrin::test::toCastle(door, "Brannoc", kWait);
    const std::string answer = ready ? bench::castleAnswer(door) : "";
    ready = ready && answer.rfind("\x1b[2J", 0) == 0;
    for (int block = 0; ready && block < kRounds / kBlock; ++block) {
      for (int i = 0; i < kBlock; ++i) redraw(door, answer, alone);
      std::unique_ptr<tavrin::WatchClient> watcher;
      int lasted = 0;
      bool up = true;
      for (int i = 0; i < kBlock; ++i, ++lasted) {
        if (watcher && droppedBy(*watcher)) {
          dropAfter.push_back(lasted);
          watcher.reset();
        }
        if (!watcher) {
          watcher = attachStuck(dir);
          if (!watcher) break;
          // The keys alternate from where the door stands: a key that went to a watcher
          // just before the door dropped it may not have been served.
          up = minutesShown(*watcher) < 30;
          lasted = 0;
        }
        bench::settle(door);  // a local key typed before the key wait began is thrown away
        watcher->sendKey(up ? kTimeUp : kTimeDown);
        up = !up;
        redraw(door, answer, watched);
      }
      ready = ready && watcher != nullptr;
    }
  }

  int m = -1, s = -1;
  if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return 1;
  const Latencies echo = kernelEcho(m, kRounds);
  close(m);
  close(s);

  if (!ready || alone.micros.empty() || watched.micros.empty()) {
    std::printf("| key-to-screen latency of the real door | failed | - | - | < 1000 µs | NO |\n");
    return 1;
  }
  std::string drops = "never dropped";
  if (!dropAfter.empty()) {
    const auto [fewest, most] = std::minmax_element(dropAfter.begin(), dropAfter.end());
    char text[96];
    std::snprintf(text, sizeof text, "%zu dropped when full, after %d", dropAfter.size(), *fewest);
    drops = text;
    if (*most != *fewest) (drops += '-') += std::to_string(*most);
    drops += " keys";
  }
  const double over = 100.0 * (watched.median() - alone.median()) / alone.median();
  const bool fast = alone.median() < 1000, unslowed = over <= 10.0;
  std::printf("| key-to-screen latency at the castle: write of \"?\" to the read of the answer's first bytes"
              " (ESC[2J), median (p99) of %zu | %.0f µs (%.0f µs) | kernel pty echo, write of a key to the read"
              " of its echo, %.0f µs (%.0f µs) | - | < 1000 µs | %s |\n",
              alone.micros.size(), alone.median(), alone.p99(), echo.median(), echo.p99(), fast ? "yes" : "NO");
  std::printf("| the same with a non-reading watcher attached (%s), median (p99) of %zu"
              " | %.0f µs (%.0f µs), %+.1f %% | no watcher %.0f µs (%.0f µs) | - | within 10 %% of none | %s |\n",
              drops.c_str(), watched.micros.size(), watched.median(), watched.p99(), over, alone.median(),
              alone.p99(), unslowed ? "yes" : "NO");
  if (alone.missed + watched.missed > 0)
    std::printf("keys the door did not answer within 1 s: %d without a watcher, %d with one\n", alone.missed,
                watched.missed);
  if (alone.differed + watched.differed > 0)
    std::printf("answers that were not the first one byte for byte: %d without a watcher, %d with one\n",
                alone.differed, watched.differed);
  return 0;
}
