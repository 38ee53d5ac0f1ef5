// The castle drawn again, as the caller sees it: the real door in driver mode on a pty, a
// caller typing "?" at the castle and timing the whole screen to its last byte. The peer
// is the least a door can do: a program on its own pty that answers each key with the
// same bytes in one write. Also from outside: the door's write calls per redraw
// (/proc/PID/io syscw) and its CPU per redraw (/proc/PID/schedstat), beside the peer's.
// Rounds of the door and of the peer alternate in blocks, so a change in the machine's
// load falls on both alike.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/door_drive.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::test::PtyProcess;

constexpr int kRounds = 1000;  // of each
constexpr int kBlock = 5;

long long statOf(pid_t pid, const char* file, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  if (field == nullptr) {
    long long ns = -1;
    in >> ns;
    return ns;
  }
  std::string name;
  long long value = -1;
  while (in >> name >> value)
    if (name == field) return value;
  return -1;
}
long long writesOf(pid_t pid) { return statOf(pid, "io", "syscw:"); }
long long cpuOf(pid_t pid) { return statOf(pid, "schedstat", nullptr); }

// The size of the process's heap in KiB, from /proc/PID/maps.
long long heapKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.ends_with("[heap]")) {
      const auto dash = line.find('-');
      return static_cast<long long>((std::stoull(line.substr(dash + 1), nullptr, 16) - std::stoull(line, nullptr, 16)) / 1024);
    }
  return 0;
}

// Whatever is left to read, within ms.
void drain(int fd, int ms) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, ms) > 0 && read(fd, buf, sizeof buf) > 0) {
  }
}

// Types the key and reads until `size` bytes came; the time to the last of them, in µs,
// or -1 when they did not all come within a second.
double answer(int fd, std::size_t size, std::string* got = nullptr) {
  char buf[8192];
  std::size_t have = 0;
  const auto start = Clock::now();
  if (write(fd, "?", 1) != 1) return -1;
  pollfd p{fd, POLLIN, 0};
  while (have < size && poll(&p, 1, 1000) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    have += static_cast<std::size_t>(n);
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
  if (have < size) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> micros;
  long long writes = 0, cpuNs = 0;
  int missed = 0;
  double at(std::size_t permille) const {
    std::vector<double> v = micros;
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * permille / 1000)];
  }
  double perRound(long long total) const { return micros.empty() ? -1 : static_cast<double>(total) / micros.size(); }
};

// A block of rounds; each key goes in once the process waits for it (the door drops keys
// typed before its key wait begins).
void block(PtyProcess& p, std::size_t size, Figures& into) {
  const long long w0 = writesOf(p.pid()), c0 = cpuOf(p.pid());
  int done = 0;
  for (int i = 0; i < kBlock; ++i) {
    drain(p.masterFd(), 0);
    if (!p.waitUntilReading(1000)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double us = answer(p.masterFd(), size);
    if (us < 0) {
      ++into.missed;
      drain(p.masterFd(), 50);
      continue;
    }
    into.micros.push_back(us);
    ++done;
  }
  // Counted over the block, the settling included: nothing happens in it.
  into.writes += writesOf(p.pid()) - w0;
  into.cpuNs += cpuOf(p.pid()) - c0;
  (void)done;
}

}  // namespace

int main() {
  tavrin::test::DoorDir dir;
  dir.layOut();
  PtyProcess door = tavrin::test::startDoor(dir);
  if (!tavrin::test::toCastle(door, "Brannoc", 10000)) {
    std::printf("| castle redraw | failed | - | - | NO |\n");
    return 1;
  }
  // One redraw as the caller gets it: everything the door sends for a "?".
  (void)door.readFor(100);  // the rest of the first castle, read or still on its way
  std::string screen;
  answer(door.masterFd(), 1, &screen);
  for (std::string more; !(more = door.readFor(200)).empty();) screen += more;
  if (screen.rfind("\x1b[2J", 0) != 0 || screen.find("Your command, ") == std::string::npos) {
    std::printf("| castle redraw | failed | - | - | NO |\n");
    return 1;
  }

  PtyProcess peer = PtyProcess::run(
      [&screen] {
        char key;
        while (read(0, &key, 1) == 1)
          if (write(1, screen.data(), screen.size()) != static_cast<ssize_t>(screen.size())) return 1;
        return 0;
      },
      [] {
        tavrin::test::PtyOptions o;
        o.raw = true;
        return o;
      }());

  Figures doorFigures, peerFigures;
  long long heapBefore = 0;
  for (int b = 0; b < kRounds / kBlock; ++b) {
    block(door, screen.size(), doorFigures);
    if (b == 0) heapBefore = heapKiB(door.pid());  // after the first block: every path taken once
    block(peer, screen.size(), peerFigures);
  }
  const long long heapGrowth = heapKiB(door.pid()) - heapBefore;
  if (doorFigures.micros.empty() || peerFigures.micros.empty()) {
    std::printf("| castle redraw | failed | - | - | NO |\n");
    return 1;
  }
  const double writes = doorFigures.perRound(doorFigures.writes);
  const double medianRatio = doorFigures.at(500) / peerFigures.at(500), p99Ratio = doorFigures.at(990) / peerFigures.at(990);
  const double cpu = doorFigures.perRound(doorFigures.cpuNs) / 1000, peerCpu = peerFigures.perRound(peerFigures.cpuNs) / 1000;
  std::printf("| write calls per castle redraw (%zu bytes; /proc/PID/io syscw) | %.2f | one-write program %.2f | <= 2 | %s |\n",
              screen.size(), writes, peerFigures.perRound(peerFigures.writes), writes <= 2 ? "yes" : "NO");
  std::printf("| \"?\" to the castle's last byte at the caller, median (p99) of %zu | %.0f µs (%.0f µs), %.2fx (%.2fx) |"
              " one-write program %.0f µs (%.0f µs) | <= 1.3x the peer | %s |\n",
              doorFigures.micros.size(), doorFigures.at(500), doorFigures.at(990), medianRatio, p99Ratio,
              peerFigures.at(500), peerFigures.at(990), medianRatio <= 1.3 && p99Ratio <= 1.3 ? "yes" : "NO");
  std::printf("| door CPU per castle redraw (schedstat) | %.1f µs, %.2fx | one-write program %.1f µs | <= 3x the peer | %s |\n",
              cpu, cpu / peerCpu, peerCpu, cpu <= 3 * peerCpu ? "yes" : "NO");
  std::printf("| heap growth of the door over %d more redraws (/proc/PID/maps) | %lld KiB | - | 0 | %s |\n",
              kRounds - kBlock, heapGrowth, heapGrowth == 0 ? "yes" : "NO");
  if (doorFigures.missed + peerFigures.missed > 0)
    std::printf("keys not answered within 1 s: door %d, peer %d\n", doorFigures.missed, peerFigures.missed);
  return 0;
}
