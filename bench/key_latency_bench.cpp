// Key-to-screen latency of the real door in driver mode on a pty. At the castle the caller
// types "?" and the menu is drawn again: timed on the pty's master side from the write of
// the key to the read that brings the answer's first bytes (its clear screen, ESC[2J), as
// castle_redraw.h times it; redraw_bench times the same key to the answer's last byte.
// Peer: the pty echoing in cooked mode, no process in the loop (the kernel's floor).
// Then the same key, alike, with a watcher on node1.sock that never reads attached: the
// menu drawn again leaves the screen as it was, which the door does not send again, so the
// watcher stays attached and the two differ only in it. Rounds with and without a watcher
// alternate in blocks, so a change in the machine's load falls on both alike.
// Apart from those, the sysop's key path: a watcher that reads presses F1 or F2 (time up,
// time down) and is timed from the send of the key to the read of the screen whose status
// line shows the minutes changed (a wake, the key loop, the status line, the compare of the
// screens, one whole screen sent). Its floor, in the same rounds: a process on a socket
// pair that answers each 2-byte key with one write of as many bytes as a whole screen.
// Every key goes in once the door waits for keys again.
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

constexpr int kFKeyRounds = 200;
constexpr std::size_t kScreenMessageBytes = 4008;  // a whole screen as the door sends it to a watcher

// The floor of the F-key path: a child on a socket pair that answers each 2-byte key with
// one write of a whole screen's bytes.
class Responder {
 public:
  Responder() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds_[0]);
      const std::string screen(kScreenMessageBytes, 'x');
      char key[2];
      while (read(fds_[1], key, sizeof key) == 2)
        if (write(fds_[1], screen.data(), screen.size()) != static_cast<ssize_t>(screen.size())) break;
      _exit(0);
    }
    close(fds_[1]);
  }
  ~Responder() {
    close(fds_[0]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  void time(Latencies& into) {
    const auto start = Clock::now();
    if (pid_ <= 0 || write(fds_[0], kTimeUp.data(), 2) != 2) return void(++into.missed);
    std::size_t got = 0;
    char buf[8192];
    pollfd p{fds_[0], POLLIN, 0};
    while (got < kScreenMessageBytes && poll(&p, 1, kWait) > 0) {
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == kScreenMessageBytes) into.micros.push_back(microsSince(start));
    else ++into.missed;
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace

int main() {
  Latencies alone, watched, fKeys, floorKeys;
  int drops = 0;  // stuck watchers the door dropped (none expected: nothing is sent to them)
  bool ready = false;
  {
    tavrin::test::DoorDir dir;
    dir.layOut();
    PtyProcess door = tavrin::test::startDoor(dir);
    ready = tavrin::test::toCastle(door, "Brannoc", kWait);
    const std::string answer = ready ? bench::castleAnswer(door) : "";
    ready = ready && answer.rfind("\x1b[2J", 0) == 0;
    std::unique_ptr<tavrin::WatchClient> stuck;
    for (int block = 0; ready && block < kRounds / kBlock; ++block) {
      for (int i = 0; i < kBlock; ++i) redraw(door, answer, alone);
      if (!stuck || droppedBy(*stuck)) {
        if (stuck) ++drops;
        stuck = attachStuck(dir);
        if (!stuck) break;
      }
      for (int i = 0; i < kBlock; ++i) redraw(door, answer, watched);
    }
    ready = ready && stuck != nullptr;
    stuck.reset();
    // The sysop's keys, each timed to the screen that shows what it did.
    auto reader = ready ? attachStuck(dir) : nullptr;
    ready = ready && reader != nullptr;
    Responder floor;
    for (int i = 0; ready && i < kFKeyRounds; ++i) {
      floor.time(floorKeys);
      bench::settle(door);
      const int before = minutesShown(*reader);
      const std::string& key = before < 30 ? kTimeUp : kTimeDown;
      const auto start = Clock::now();
      if (!reader->sendKey(key)) break;
      const auto deadline = start + std::chrono::milliseconds(kWait);
      bool shown = false;
      while (!shown && Clock::now() < deadline) {
        pollfd p{reader->fd(), POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && reader->receive()) shown = minutesShown(*reader) != before;
        if (!reader->connected()) break;
      }
      if (shown) fKeys.micros.push_back(microsSince(start));
      else ++fKeys.missed;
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
  const double over = 100.0 * (watched.median() - alone.median()) / alone.median();
  const bool fast = alone.median() < 1000, unslowed = over <= 10.0;
  std::printf("| key-to-screen latency at the castle: write of \"?\" to the read of the answer's first bytes"
              " (ESC[2J), median (p99) of %zu | %.0f µs (%.0f µs) | kernel pty echo, write of a key to the read"
              " of its echo, %.0f µs (%.0f µs) | - | < 1000 µs | %s |\n",
              alone.micros.size(), alone.median(), alone.p99(), echo.median(), echo.p99(), fast ? "yes" : "NO");
  std::printf("| the same key with a non-reading watcher attached (%d dropped), median (p99) of %zu"
              " | %.0f µs (%.0f µs), %+.1f %% | no watcher, blocks between, %.0f µs (%.0f µs) | - | within 10 %% of"
              " none | %s |\n",
              drops, watched.micros.size(), watched.median(), watched.p99(), over, alone.median(), alone.p99(),
              unslowed ? "yes" : "NO");
  if (fKeys.micros.empty()) {
    std::printf("| a watcher's F1/F2 to its screen showing the minutes changed | failed | - | - | < 1000 µs | NO |\n");
  } else {
    std::printf("| a watcher's F1/F2 (time up, down): its send to the read of the screen showing the minutes"
                " changed, median (p99) of %zu | %.0f µs (%.0f µs) | a process answering a 2-byte key on a socket"
                " pair with one %zu-byte write, %.0f µs (%.0f µs) | - | < 1000 µs | %s |\n",
                fKeys.micros.size(), fKeys.median(), fKeys.p99(), kScreenMessageBytes, floorKeys.median(),
                floorKeys.p99(), fKeys.median() < 1000 ? "yes" : "NO");
  }
  if (alone.missed + watched.missed > 0)
    std::printf("keys the door did not answer within 1 s: %d without a watcher, %d with one\n", alone.missed,
                watched.missed);
  if (alone.differed + watched.differed > 0)
    std::printf("answers that were not the first one byte for byte: %d without a watcher, %d with one\n",
                alone.differed, watched.differed);
  return 0;
}
