// The castle drawn again, as the caller sees it: the real door in driver mode on a pty, a
// caller typing "?" at the castle, timed from the write of the key on the pty's master to
// the read of the answer's last byte (castle_redraw.h; key_latency_bench times the same
// key to the answer's first byte). The peer is the least a door can do: a program on its
// own pty that answers each key with the same bytes in one write. Also from outside: the
// door's write calls per redraw (/proc/PID/io syscw) and its CPU per redraw
// (/proc/PID/schedstat), beside the peer's. Rounds of the door and of the peer alternate in
// blocks, so a change in the machine's load falls on both alike.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "castle_redraw.h"

namespace {

using bench::PtyProcess;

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

struct Figures {
  std::vector<double> micros;
  long long writes = 0, cpuNs = 0;
  int missed = 0, differed = 0;
  double at(std::size_t permille) const { return bench::percentile(micros, permille); }
  double perRound(long long total) const { return micros.empty() ? -1 : static_cast<double>(total) / micros.size(); }
};

void block(PtyProcess& p, const std::string& answer, Figures& into) {
  const long long w0 = writesOf(p.pid()), c0 = cpuOf(p.pid());
  for (int i = 0; i < kBlock; ++i) {
    const auto t = bench::timeRedraw(p, answer);
    if (!t) {
      ++into.missed;
      bench::drain(p.masterFd(), 50);
      continue;
    }
    into.differed += t->same ? 0 : 1;
    into.micros.push_back(t->lastByte);
  }
  // Counted over the block, the settling included: nothing happens in it.
  into.writes += writesOf(p.pid()) - w0;
  into.cpuNs += cpuOf(p.pid()) - c0;
}

}  // namespace

int main() {
  tavrin::test::DoorDir dir;
  dir.layOut();
  PtyProcess door = tavrin::test::startDoor(dir);
  const std::string screen = tavrin::test::toCastle(door, "Brannoc", 10000) ? bench::castleAnswer(door) : "";
  if (screen.rfind("\x1b[2J", 0) != 0 || screen.find("Your command, ") == std::string::npos) {
    std::printf("| castle redraw | failed | - | - | - | NO |\n");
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
    block(door, screen, doorFigures);
    if (b == 0) heapBefore = heapKiB(door.pid());  // after the first block: every path taken once
    block(peer, screen, peerFigures);
  }
  const long long heapGrowth = heapKiB(door.pid()) - heapBefore;
  if (doorFigures.micros.empty() || peerFigures.micros.empty()) {
    std::printf("| castle redraw | failed | - | - | - | NO |\n");
    return 1;
  }
  const double writes = doorFigures.perRound(doorFigures.writes);
  const double medianRatio = doorFigures.at(500) / peerFigures.at(500), p99Ratio = doorFigures.at(990) / peerFigures.at(990);
  const double cpu = doorFigures.perRound(doorFigures.cpuNs) / 1000, peerCpu = peerFigures.perRound(peerFigures.cpuNs) / 1000;
  std::printf("| write calls per castle redraw (%zu bytes; /proc/PID/io syscw) | %.2f | one-write program %.2f | - | <= 2 | %s |\n",
              screen.size(), writes, peerFigures.perRound(peerFigures.writes), writes <= 2 ? "yes" : "NO");
  std::printf("| castle redraw: write of \"?\" to the read of the answer's last byte, median (p99) of %zu |"
              " %.0f µs (%.0f µs), %.2fx (%.2fx) | one-write program %.0f µs (%.0f µs) | - | <= 1.3x the peer | %s |\n",
              doorFigures.micros.size(), doorFigures.at(500), doorFigures.at(990), medianRatio, p99Ratio,
              peerFigures.at(500), peerFigures.at(990), medianRatio <= 1.3 && p99Ratio <= 1.3 ? "yes" : "NO");
  std::printf("| door CPU per castle redraw (schedstat) | %.1f µs, %.2fx | one-write program %.1f µs | - | <= 3x the peer | %s |\n",
              cpu, cpu / peerCpu, peerCpu, cpu <= 3 * peerCpu ? "yes" : "NO");
  std::printf("| heap growth of the door over %d more redraws (/proc/PID/maps) | %lld KiB | - | - | 0 | %s |\n",
              kRounds - kBlock, heapGrowth, heapGrowth == 0 ? "yes" : "NO");
  if (doorFigures.missed + peerFigures.missed > 0)
    std::printf("keys not answered within 1 s: door %d, peer %d\n", doorFigures.missed, peerFigures.missed);
  if (doorFigures.differed > 0)
    std::printf("answers of the door that were not the first one byte for byte: %d\n", doorFigures.differed);
  return 0;
}
