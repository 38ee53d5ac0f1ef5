// The real door idle at the castle in driver mode on a pty: one door, and two hundred doors
// at once on one player file, for a minute. Its CPU (/proc/PID/schedstat), its wakes
// (voluntary context switches), its memory: the proportional share of each of the 200
// (/proc/PID/smaps_rollup) and the peak of the single one (VmHWM). The peer is the usual
// idle loop of a door, a poll of the line with a one-second time-out.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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
      const fs::path host = root / ("h" + std::to_string(pair)), door = root / ("d" + std::to_string(pair));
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

pid_t oneHertzPeer(int fd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) _exit(0);
  }
}

long long totalNanos(const std::vector<PtyProcess>& doors) {
  long long sum = 0;
  for (const PtyProcess& d : doors) sum += cpuNanos(d.pid());
  return sum;
}

long long wakes(pid_t pid) { return procField(pid, "status", "voluntary_ctxt_switches:"); }

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') seconds = std::atoi(argv[i]);
  Layout one(1), many(200);
  std::vector<PtyProcess> single, all;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  const bool ready = toCastle(one, single) && toCastle(many, all);
  const pid_t peer = oneHertzPeer(pipeFds[0]);
  const long long single0 = totalNanos(single), all0 = totalNanos(all), peer0 = cpuNanos(peer);
  const long long wakes0 = ready ? wakes(single[0].pid()) : 0, peerWakes0 = wakes(peer);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long single1 = totalNanos(single), all1 = totalNanos(all), peer1 = cpuNanos(peer);
  const long long wakes1 = ready ? wakes(single[0].pid()) : 0, peerWakes1 = wakes(peer);
  long long pss = 0;
  for (const PtyProcess& d : all) pss += procField(d.pid(), "smaps_rollup", "Pss:");
  const long long peakRss = ready ? procField(single[0].pid(), "status", "VmHWM:") : -1;
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  single.clear();  // ends the doors
  all.clear();
  if (!ready) {
    std::printf("| idle door at the castle | failed | - | - | NO |\n");
    return 1;
  }
  const double wall = seconds * 1e9, minutes = seconds / 60.0;
  const double singlePct = 100.0 * static_cast<double>(single1 - single0) / wall;
  const double allPct = 100.0 * static_cast<double>(all1 - all0) / wall;
  const double peerPct = 100.0 * static_cast<double>(peer1 - peer0) / wall;
  const double perMinute = static_cast<double>(wakes1 - wakes0) / minutes;
  const double peerPerMinute = static_cast<double>(peerWakes1 - peerWakes0) / minutes;
  const double pssKiB = static_cast<double>(pss) / 200.0, rssMiB = static_cast<double>(peakRss) / 1024.0;
  std::printf("| wakes per minute of a door idle at the castle (voluntary context switches), %d s | %.1f |"
              " 1 Hz poll loop %.1f | <= 2 | %s |\n",
              seconds, perMinute, peerPerMinute, perMinute <= 2 ? "yes" : "NO");
  std::printf("| idle CPU of one door at the castle, %d s | %.5f %% of a core | 1 Hz poll loop %.5f %% |"
              " < 0.001 %% of a core | %s |\n",
              seconds, singlePct, peerPct, singlePct < 0.001 ? "yes" : "NO");
  std::printf("| idle CPU of 200 doors at the castle together, %d s | %.4f %% of a core | 1 Hz poll loop %.5f %% (one) |"
              " < 0.05 %% of a core | %s |\n",
              seconds, allPct, peerPct, allPct < 0.05 ? "yes" : "NO");
  std::printf("| PSS per door with 200 doors at the castle (smaps_rollup) | %.0f KiB | lightest peer 138 KiB (known) |"
              " <= 130 KiB | %s |\n",
              pssKiB, pssKiB <= 130 ? "yes" : "NO");
  std::printf("| peak RSS of one door at the castle (VmHWM) | %.2f MiB | lightest peer 1.9 MiB (known) | <= 2.5 MiB | %s |\n",
              rssMiB, rssMiB <= 2.5 ? "yes" : "NO");
  return singlePct < 0.001 && allPct < 0.05 && perMinute <= 2 && pssKiB <= 130 && rssMiB <= 2.5 ? 0 : 1;
}
