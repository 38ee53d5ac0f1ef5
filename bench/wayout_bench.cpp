// The way out of the real door: from the key at "Press a key" after Q at the castle to the
// end of the process, its CPU (the kernel's count of the door's time on a processor, read in
// /proc before the key and again once it has ended, before it is reaped) and its wall time.
// Once with the host's directory on the work disk, once on /dev/shm (tmpfs). Then 64 doors
// of one host directory that leave at once, each from its key to its end (median and 99th
// percentile), on 64 records and on one. Beside each, in the same rounds, the floor: `head
// -c 1` on a pty, which ends on the key it reads. Prints rows of scripts/bench's table.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "castle_redraw.h"
#include "support/door_drive.h"

using Clock = std::chrono::steady_clock;
using tavrin::test::PtyProcess;
namespace fs = std::filesystem;

namespace {

constexpr int kWait = 20000;

double median(std::vector<double> v) { return bench::percentile(std::move(v), 500); }

// Nanoseconds the process has run on a processor; also readable once it has ended and
// before it is reaped.
std::optional<double> cpuNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  if (!(in >> ns)) return std::nullopt;
  return ns;
}

// Readable once the process has ended; it is not reaped by this.
int pidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool awaitEnd(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A host's directory with nodes 1..nodes, each a caller of its own (or all the first).
struct Host {
  fs::path root, host, door;
  explicit Host(const fs::path& under) {
    std::string tmpl = (under / "pwXXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + under.string());
    root = tmpl;
    host = root / "host";
    door = root / "door";
    fs::create_directories(host);
    fs::create_directories(door);
  }
  ~Host() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static std::string name(int i) { return "Caller" + std::to_string(i); }
  void layOut(int nodes, bool oneRecord) {
    using namespace tavrin::test;
    const std::string line = host.string() + "/";
    writeBytes(door / "TAVRIN.DAT", joinLines({line, line, "Test BBS", "Sysop", "Varn", "Parwick"}));
    std::string players;
    for (int i = 0; i < (oneRecord ? 1 : nodes); ++i) {
      const auto p = makePlayer(name(i), 3);
      players += tavrin::encodePlayerKey(p) + tavrin::encodePlayerData(p);
    }
    writeBytes(host / "PLAYER.DAT", players);
    for (int n = 1; n <= nodes; ++n) {
      DropSpec d;
      d.playerIndex = oneRecord ? 0 : n - 1;
      d.name = name(d.playerIndex);
      writeBytes(host / ("INFO." + std::to_string(n)), joinLines(dropLines(d)));
      writeBytes(host / ("NODE" + std::to_string(n) + ".DAT"), joinLines({"NODE", "PORT 4"}));
    }
  }
};

// A program led to the point where one key ends it, and the key's timing.
struct Leaver {
  std::unique_ptr<PtyProcess> p;
  double cpuBefore = 0;
  Clock::time_point keyed;
  int fd = -1;
  double wallUs = -1, cpuUs = -1;
  ~Leaver() {
    if (fd >= 0) close(fd);
  }
};

bool readyDoor(Leaver& l, const Host& h, int node) {
  l.p = std::make_unique<PtyProcess>(
      tavrin::test::startDoor(h.host, {"/CP" + h.door.string(), "/N" + std::to_string(node)}));
  PtyProcess& d = *l.p;
  return tavrin::test::answerDetection(d, kWait) && tavrin::test::keyAfter(d, "<More>", " ", kWait) &&
         d.readUntil("Your command, ", kWait) && d.readUntil(":", kWait) && d.waitUntilReading(kWait) &&
         (d.write("Q"), d.readUntil("Press a key", kWait)) && d.waitUntilReading(kWait);
}

bool readyFloor(Leaver& l) {
  tavrin::test::PtyOptions o;
  o.raw = true;
  l.p = std::make_unique<PtyProcess>(PtyProcess::exec("/usr/bin/head", {"-c", "1"}, o));
  return l.p->waitUntilReading(kWait);
}

bool arm(Leaver& l) {
  l.fd = pidFd(l.p->pid());
  const auto cpu = cpuNanos(l.p->pid());
  if (l.fd < 0 || !cpu) return false;
  l.cpuBefore = *cpu;
  return true;
}

void key(Leaver& l) {
  l.keyed = Clock::now();
  l.p->write(" ");
}

bool finish(Leaver& l, Clock::time_point deadline) {
  if (!awaitEnd(l.fd, deadline)) return false;
  l.wallUs = std::chrono::duration<double, std::micro>(Clock::now() - l.keyed).count();
  const auto cpu = cpuNanos(l.p->pid());
  if (!cpu) return false;
  l.cpuUs = (*cpu - l.cpuBefore) / 1000.0;
  return l.p->waitForExit(kWait).has_value();
}

// One program's way out, timed alone.
bool timeOne(Leaver& l) {
  if (!arm(l)) return false;
  key(l);
  return finish(l, Clock::now() + std::chrono::milliseconds(kWait));
}

struct Figures {
  std::vector<double> cpu, wall;
};

std::string fsName(const fs::path& p) {
  return p == "/dev/shm" ? "tmpfs (/dev/shm)" : "the work disk's ext4 (" + p.string() + ")";
}

bool wayOutRows(const fs::path& under, int rounds) {
  Figures door, floor;
  for (int i = 0; i < rounds; ++i) {
    {
      Leaver f;
      if (!readyFloor(f) || !timeOne(f)) return false;
      floor.cpu.push_back(f.cpuUs);
      floor.wall.push_back(f.wallUs);
    }
    Host h(under);
    h.layOut(1, false);
    Leaver d;
    if (!readyDoor(d, h, 1) || !timeOne(d)) return false;
    door.cpu.push_back(d.cpuUs);
    door.wall.push_back(d.wallUs);
  }
  const double cpu = median(door.cpu) / 1000, wall = median(door.wall) / 1000;
  std::printf("| way out, %s: CPU from the key at \"Press a key\" to the door's end, median of %d"
              " (%.2f-%.2f) | %.2f ms | `head -c 1` ending on its key, %.2f ms | - | < 0.5 ms | %s |\n",
              fsName(under).c_str(), rounds, bench::percentile(door.cpu, 0) / 1000,
              bench::percentile(door.cpu, 999) / 1000, cpu, median(floor.cpu) / 1000, cpu < 0.5 ? "yes" : "NO");
  std::printf("| way out, %s: wall time from that key to the door's end, median of %d | %.2f ms |"
              " `head -c 1`, %.2f ms | issue's peer: 0.53 ms (ext4) | < 1 ms | %s |\n",
              fsName(under).c_str(), rounds, wall, median(floor.wall) / 1000, wall < 1 ? "yes" : "NO");
  return true;
}

// n programs made ready, then keyed one after another as fast as the writes go.
bool together(std::vector<Leaver>& all, Figures& out) {
  for (auto& l : all)
    if (!arm(l)) return false;
  for (auto& l : all) key(l);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWait);
  for (auto& l : all) {
    if (!finish(l, deadline)) return false;
    out.wall.push_back(l.wallUs);
    out.cpu.push_back(l.cpuUs);
  }
  return true;
}

bool manyRows(const fs::path& under, int nodes, bool oneRecord, int rounds) {
  Figures door, floor;
  for (int r = 0; r < rounds; ++r) {
    {
      std::vector<Leaver> all(static_cast<std::size_t>(nodes));
      for (auto& l : all)
        if (!readyFloor(l)) return false;
      if (!together(all, floor)) return false;
    }
    Host h(under);
    h.layOut(nodes, oneRecord);
    std::vector<Leaver> all(static_cast<std::size_t>(nodes));
    // Led to "Press a key" side by side, as callers arrive: each banner pause takes a second.
    std::vector<char> ready(all.size(), 0);
    std::vector<std::thread> leaders;
    for (std::size_t n = 0; n < all.size(); ++n)
      leaders.emplace_back([&, n] { ready[n] = readyDoor(all[n], h, static_cast<int>(n) + 1); });
    for (auto& t : leaders) t.join();
    if (std::count(ready.begin(), ready.end(), 0) > 0) return false;
    if (!together(all, door)) return false;
  }
  const double med = median(door.wall) / 1000, p99 = bench::percentile(door.wall, 990) / 1000;
  std::printf("| %d doors of one host directory (%s) leaving at once, %s: key to end, median (p99) over"
              " %d rounds | %.1f ms (%.1f ms) | %d `head -c 1` keyed alike, %.1f ms (%.1f ms) |"
              " issue, before: 35 ms (51-55 ms); one record 87-95 ms | < 10 ms (< 20 ms) | %s |\n",
              nodes, fsName(under).c_str(), oneRecord ? "one record" : "a record each", rounds, med, p99, nodes,
              median(floor.wall) / 1000, bench::percentile(floor.wall, 990) / 1000,
              med < 10 && p99 < 20 ? "yes" : "NO");
  return true;
}

}  // namespace

int main() {
  const int rounds = std::getenv("WAYOUT_ROUNDS") ? std::atoi(std::getenv("WAYOUT_ROUNDS")) : 15;
  bool ok = wayOutRows("/tmp", rounds) && wayOutRows("/dev/shm", rounds);
  if (std::getenv("WAYOUT_ALONE")) return 0;
  ok = ok && manyRows("/tmp", 64, false, 3) && manyRows("/tmp", 64, true, 3);
  if (!ok) std::printf("| way out | failed | - | - | < 0.5 ms | NO |\n");
  return 0;
}
