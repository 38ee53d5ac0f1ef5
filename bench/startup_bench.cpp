// Start-up of the real door to the castle screen, and the peak memory of a running door.
// A caller in driver mode on a pty answers the terminal probe at once; the one-second
// banner pause is taken off the figure. Prints rows of scripts/bench's table.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/files/player_record.h"
#include "kit/session/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

fs::path layOut() {
  char tmpl[] = "/tmp/pwbXXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "host");
  fs::create_directories(root / "door");
  const std::string host = (root / "host").string() + "/";
  writeFile(root / "door" / "TAVRIN.DAT", host + "\r\n" + host + "\r\nBBS\r\nSysop\r\nVarn\r\nX\r\n");
  tavrin::PlayerRecord r;
  r.name = tavrin::fixedWidth("Brannoc", 20);
  r.longName = tavrin::fixedWidth("Brannoc of Varn", 50);
  r.level = 3;
  writeFile(root / "host" / "PLAYER.DAT", tavrin::encodePlayerKey(r) + tavrin::encodePlayerData(r));
  writeFile(root / "host" / "INFO.1",
            "0\r\n3\r\nRIP NO\r\nFAIRY NO\r\n30\r\nBrannoc\r\nx\r\nx\r\n1\r\n38400\r\n0\r\nFOSSIL\r\nx\r\nx\r\n");
  writeFile(root / "host" / "NODE1.DAT", "PORT 4\r\n");
  return root;
}

struct Door {
  pid_t pid = -1;
  int master = -1;
  std::string out;

  bool readUntil(const std::string& needle, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.find(needle) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void write(const std::string& s) { (void)!::write(master, s.data(), s.size()); }
  long peakRssKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }
  void stop() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
  }
};

Door start(const fs::path& root) {
  Door d;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  d.pid = forkpty(&d.master, nullptr, nullptr, &size);
  if (d.pid == 0) {
    if (chdir((root / "host").c_str()) != 0) _exit(126);
    const std::string cp = "/CP" + (root / "door").string();
    execl(PARWICK_BINARY, PARWICK_BINARY, cp.c_str(), "/N1", static_cast<char*>(nullptr));
    _exit(127);
  }
  return d;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> startup, toCastle;
  long peak = 0;
  for (int i = 0; i < 7; ++i) {
    const fs::path root = layOut();
    const auto t0 = Clock::now();
    Door d = start(root);
    bool ok = d.readUntil("\x1b[6n", 10000);
    if (ok) d.write("\x1b[25;1R");
    ok = ok && d.readUntil("<More>", 10000);
    const auto titled = Clock::now();
    // The key goes in once the door surely waits for it; that wait is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto keyed = Clock::now();
    d.write(" ");
    ok = ok && d.readUntil("Your command, ", 10000);
    const auto castled = Clock::now();
    if (ok) {
      using ms = std::chrono::duration<double, std::milli>;
      startup.push_back(ms(titled - t0).count() - 1000.0);
      toCastle.push_back(ms(titled - t0).count() - 1000.0 + ms(castled - keyed).count());
      peak = std::max(peak, d.peakRssKiB());
    }
    d.stop();
    fs::remove_all(root);
    if (!ok) {
      std::printf("| start-up to the castle screen | failed | < 20 ms | |\n");
      return 0;
    }
  }
  std::printf("| start-up to the title, beyond the 1 s banner (median of 7) | %.1f ms | < 20 ms | |\n",
              median(startup));
  std::printf("| start-up to the castle screen, beyond the 1 s banner (median of 7) | %.1f ms | < 20 ms | |\n",
              median(toCastle));
  std::printf("| peak RSS of a running door (VmHWM) | %.2f MiB | < 8 MiB | |\n", peak / 1024.0);
  return 0;
}
