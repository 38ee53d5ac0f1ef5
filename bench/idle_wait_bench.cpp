// The real door idle at the castle in driver mode on a pty: one door, and two hundred doors
// at once on one player file, for a minute. Its CPU (/proc/PID/schedstat), its wakes
// (voluntary context switches), its memory: the proportional share of each of the 200
// (/proc/PID/smaps_rollup) and the peak of the single one (VmHWM). Beside them, measured
// alike in the same minute: a loop this benchmark starts on a pty of its own that polls its
// terminal once a second (no door: the idle loop many doors use), and the floor, cat blocked
// in read on its terminal (no wakes at all; its memory is that of a small C program). Figures
// of other doors, not measured here, stand apart as references with where they come from.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/player_record.h"
#include "tavrin/text.h"
#include "support/door_drive.h"

namespace fs = std::filesystem;
using tavrin::test::answerDetection;
using tavrin::test::PtyProcess;
using tavrin::test::startDoor;

namespace {

constexpr int kNodesPerHost = 99;  // a node number is two digits

// A field of /proc/PID/<file> such as "voluntary_ctxt_switches:" or "Pss:", -1 if absent.
long long procField(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

long long cpuNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// `count` doors' files under root: host and door directories of up to 99 nodes each,
// sharing one PLAYER.DAT and one parwick.dat through hard links.
struct Layout {
  fs::path root;
  std::vector<std::pair<fs::path, fs::path>> places;  // host, door of each door
  std::vector<int> nodes;

  explicit Layout(int count) {
    char tmpl[] = "/tmp/pwbXXXXXX";
    root = mkdtemp(tmpl);
    std::string players;
    for (int i = 0; i < count; ++i) {
      tavrin::PlayerRecord r;
      r.name = tavrin::fixedWidth("Player" + std::to_string(i + 1), 20);
      r.longName = tavrin::fixedWidth("Player of Varn", 50);
      r.level = 3;
      players += tavrin::encodePlayerKey(r) + tavrin::encodePlayerData(r);
    }
    for (int i = 0; i < count; ++i) {
      const int pair = i / kNodesPerHost, node = i % kNodesPerHost + 1;
      const fs::path host = root / (std::string("h") += std::to_string(pair)),
                     door = root / (std::string("d") += std::to_string(pair));
      if (node == 1) {
        fs::create_directories(host);
        fs::create_directories(door);
        if (pair == 0) {
          writeFile(host / "PLAYER.DAT", players);
          writeFile(door / "parwick.dat", "");
        } else {
          fs::create_hard_link(root / "h0" / "PLAYER.DAT", host / "PLAYER.DAT");
          fs::create_hard_link(root / "d0" / "parwick.dat", door / "parwick.dat");
        }
        const std::string h = host.string() + "/";
        writeFile(door / "TAVRIN.DAT", h + "\r\n" + h + "\r\nBBS\r\nSysop\r\nVarn\r\nX\r\n");
      }
      writeFile(host / ("INFO." + std::to_string(node)),
                std::to_string(i) + "\r\n3\r\nRIP NO\r\nFAIRY NO\r\n30\r\nPlayer" + std::to_string(i + 1) +
                    "\r\nx\r\nx\r\n1\r\n38400\r\n0\r\nFOSSIL\r\nx\r\nx\r\n");
      writeFile(host / ("NODE" + std::to_string(node) + ".DAT"), "PORT 4\r\n");
      places.emplace_back(host, door);
      nodes.push_back(node);
    }
  }
  ~Layout() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Starts every door of the layout and takes each to the castle menu.
// Each step is taken by all of them before the next, so the title waits overlap.
bool toCastle(const Layout& layout, std::vector<PtyProcess>& doors) {
  for (std::size_t i = 0; i < layout.places.size(); ++i) {
    const auto& [host, door] = layout.places[i];
    doors.push_back(startDoor(host, {"/CP" + door.string(), "/N" + std::to_string(layout.nodes[i])}));
  }
  for (PtyProcess& d : doors)
    if (!answerDetection(d, 20000)) return false;
  for (PtyProcess& d : doors)
    if (!keyAfter(d, "<More>", " ", 20000)) return false;
  for (PtyProcess& d : doors)
    if (!d.readUntil("Your command, ", 20000) || !d.waitUntilReading(20000)) return false;
  return true;
}

// A loop polling its terminal once a second, on a pty of its own.
PtyProcess pollingLoop() {
  return PtyProcess::run([] {
    for (;;) {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) return 0;
    }
  });
}

// cat blocked in read on its terminal.
PtyProcess readingFloor() { return PtyProcess::exec("/bin/cat"); }

long long totalNanos(const std::vector<PtyProcess>& doors) {
  long long sum = 0;
  for (const PtyProcess& d : doors) sum += cpuNanos(d.pid());
  return sum;
}

long long wakes(pid_t pid) { return procField(pid, "status", "voluntary_ctxt_switches:"); }

}  // namespace

// Where the references come from: a run side by side, from outside, against the lightest
// other door kit's example door (built from its public source, on a pty, key by key).
constexpr const char* kReferenceSource = "the lightest other door kit's example door, side by side from outside";

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') seconds = std::atoi(argv[i]);
  Layout one(1), many(200);
  std::vector<PtyProcess> single, all;
  bool ready = toCastle(one, single) && toCastle(many, all);
  PtyProcess loop = pollingLoop(), reader = readingFloor();
  ready = ready && loop.waitUntilReading(20000) && reader.waitUntilReading(20000);
  const pid_t loopPid = loop.pid(), readerPid = reader.pid();
  const long long single0 = totalNanos(single), all0 = totalNanos(all);
  const long long loop0 = cpuNanos(loopPid), reader0 = cpuNanos(readerPid);
  const long long wakes0 = ready ? wakes(single[0].pid()) : 0, loopWakes0 = wakes(loopPid), readerWakes0 = wakes(readerPid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long single1 = totalNanos(single), all1 = totalNanos(all);
  const long long loop1 = cpuNanos(loopPid), reader1 = cpuNanos(readerPid);
  const long long wakes1 = ready ? wakes(single[0].pid()) : 0, loopWakes1 = wakes(loopPid), readerWakes1 = wakes(readerPid);
  long long pss = 0;
  long long own = 0;  // pages no other process shares
  for (const PtyProcess& d : all) {
    pss += procField(d.pid(), "smaps_rollup", "Pss:");
    own += procField(d.pid(), "smaps_rollup", "Private_Clean:") + procField(d.pid(), "smaps_rollup", "Private_Dirty:");
  }
  const long long readerOwn = procField(readerPid, "smaps_rollup", "Private_Clean:") +
                              procField(readerPid, "smaps_rollup", "Private_Dirty:");
  const long long peakRss = ready ? procField(single[0].pid(), "status", "VmHWM:") : -1;
  const long long readerPss = procField(readerPid, "smaps_rollup", "Pss:");
  const long long readerRss = procField(readerPid, "status", "VmHWM:");
  loop.kill();
  reader.kill();
  single.clear();  // ends the doors
  all.clear();
  if (!ready) {
    std::printf("| idle door at the castle | failed | - | - | - | NO |\n");
    return 1;
  }
  const double wall = seconds * 1e9, minutes = seconds / 60.0;
  const auto pct = [wall](long long from, long long to) { return 100.0 * static_cast<double>(to - from) / wall; };
  const double singlePct = pct(single0, single1), allPct = pct(all0, all1);
  const double loopPct = pct(loop0, loop1), readerPct = pct(reader0, reader1);
  const double perMinute = static_cast<double>(wakes1 - wakes0) / minutes;
  const double loopPerMinute = static_cast<double>(loopWakes1 - loopWakes0) / minutes;
  const double readerPerMinute = static_cast<double>(readerWakes1 - readerWakes0) / minutes;
  const double ownKiB = static_cast<double>(own) / 200.0;
  const double pssKiB = static_cast<double>(pss) / 200.0, rssMiB = static_cast<double>(peakRss) / 1024.0;
  std::printf("| wakes per minute of a door idle at the castle (voluntary context switches), %d s | %.1f |"
              " a loop polling its terminal once a second %.1f; cat blocked in read on its terminal %.1f |"
              " about 4,670 (%s) | <= 2 | %s |\n",
              seconds, perMinute, loopPerMinute, readerPerMinute, kReferenceSource, perMinute <= 2 ? "yes" : "NO");
  std::printf("| idle CPU of one door at the castle (schedstat), %d s | %.5f %% of a core |"
              " the polling loop %.5f %%; cat in read %.5f %% | - | < 0.001 %% of a core | %s |\n",
              seconds, singlePct, loopPct, readerPct, singlePct < 0.001 ? "yes" : "NO");
  std::printf("| idle CPU of 200 doors at the castle together (schedstat), %d s | %.4f %% of a core |"
              " the polling loop %.5f %% (one) | - | < 0.05 %% of a core | %s |\n",
              seconds, allPct, loopPct, allPct < 0.05 ? "yes" : "NO");
  std::printf("| PSS per door with 200 doors at the castle (smaps_rollup) | %.0f KiB | cat in read %lld KiB (one) |"
              " 140 KiB (%s, 200 at once) | <= 130 KiB | %s |\n",
              pssKiB, readerPss, kReferenceSource, pssKiB <= 130 ? "yes" : "NO");
  std::printf("| private memory per door with 200 doors at the castle (smaps_rollup: Private_Clean +"
              " Private_Dirty), the README's figure | %.0f KiB | cat in read %lld KiB (one) | - | < 100 KiB | %s |\n",
              ownKiB, readerOwn, ownKiB < 100 ? "yes" : "NO");
  std::printf("| peak RSS of one door at the castle (VmHWM) | %.2f MiB | cat in read %.2f MiB | - | <= 2.5 MiB | %s |\n",
              rssMiB, static_cast<double>(readerRss) / 1024.0, rssMiB <= 2.5 ? "yes" : "NO");
  return singlePct < 0.001 && allPct < 0.05 && perMinute <= 2 && pssKiB <= 130 && ownKiB < 100 && rssMiB <= 2.5 ? 0 : 1;
}
