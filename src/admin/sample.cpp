// parwick-admin sample DIR: a VARN host directory and a door directory, ready for a local run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "admin/admin.h"
#include "kit/files/player_record.h"
#include "kit/session/text.h"

namespace parwick::admin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelp =
    "usage: parwick-admin sample DIR\n"
    "\n"
    "Lays out DIR/host (a VARN host directory: PLAYER.DAT with three players, the\n"
    "drop file INFO.1 of a local call by the first of them, NODE1.DAT) and DIR/door\n"
    "(the door's directory with its TAVRIN.DAT), then prints the command line that\n"
    "runs the door on this terminal. DIR is created if needed; its host and door\n"
    "directories must not exist yet or be empty.\n";

// TAVRIN.DAT holds the host directory in a field of 31 characters.
constexpr std::size_t kHostPathWidth = 31;

struct SamplePlayer {
  const char* name;
  const char* longName;
  std::int16_t level;
  std::int16_t hp, mh, de, st, ch, ge;
  std::int32_t go, xp;
};

constexpr SamplePlayer kPlayers[] = {
    {"Brannoc", "Brannoc the Wanderer", 3, 42, 50, 30, 25, 12, 40, 1200, 5400},
    {"Elsbeth", "Elsbeth of the Mill", 7, 160, 180, 150, 140, 30, 210, 56000, 98000},
    {"Mordane", "Mordane, Knight of Varn", 12, 900, 1000, 1500, 1400, 80, 2000, 4100000, 2500000},
};

tavrin::PlayerRecord recordOf(const SamplePlayer& p) {
  tavrin::PlayerRecord r;
  r.name = tavrin::fixedWidth(p.name, 20);
  r.longName = tavrin::fixedWidth(p.longName, 50);
  r.level = p.level;
  r.statHp = p.hp;
  r.statMh = p.mh;
  r.statDe = p.de;
  r.statSt = p.st;
  r.statCh = p.ch;
  r.statGe = p.ge;
  r.statGo = p.go;
  r.statXp = p.xp;
  return r;
}

bool writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

std::string lines(std::initializer_list<std::string> items) {
  std::string text;
  for (const auto& item : items) text += item + "\r\n";
  return text;
}

bool usable(const fs::path& dir, std::string& problem) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  if (!fs::is_directory(dir, ec)) {
    problem = dir.string() + " exists and is not a directory";
    return false;
  }
  if (!fs::is_empty(dir, ec)) {
    problem = dir.string() + " is not empty";
    return false;
  }
  return true;
}

}  // namespace

int sampleCommand(const Args& args) {
  if (auto code = helpOrUsage(args, kHelp, 1)) return *code;
  std::error_code ec;
  fs::create_directories(args[0], ec);
  if (ec) return fail("cannot create " + args[0] + ": " + ec.message());
  const fs::path root = fs::canonical(args[0], ec);
  if (ec) return fail("cannot resolve " + args[0] + ": " + ec.message());
  const fs::path host = root / "host";
  const fs::path door = root / "door";

  const std::string hostLine = host.string() + "/";
  if (hostLine.size() > kHostPathWidth)
    return fail("the host directory " + hostLine + " is longer than the " +
                std::to_string(kHostPathWidth) +
                " characters TAVRIN.DAT can hold; choose a shorter DIR");

  std::string problem;
  if (!usable(host, problem) || !usable(door, problem)) return fail(problem);
  fs::create_directories(host, ec);
  if (!ec) fs::create_directories(door, ec);
  if (ec) return fail("cannot create the sample directories: " + ec.message());

  std::string players;
  for (const auto& p : kPlayers) {
    const tavrin::PlayerRecord r = recordOf(p);
    players += tavrin::encodePlayerKey(r) + tavrin::encodePlayerData(r);
  }
  const std::string config = lines({hostLine, hostLine, "The Sample BBS", "Sysop", "Varn", "Castle Parwick"});
  const std::string drop = lines({"0", "3", "RIP NO", "FAIRY NO", "30", kPlayers[0].name,
                                  "Sample caller", "Sample BBS", "0", "38400", "38400", "LOCAL", "", ""});
  const std::string node = lines({"NODE 1", "PORT 4"});

  const bool written = writeFile(host / "PLAYER.DAT", players) && writeFile(host / "INFO.1", drop) &&
                       writeFile(host / "NODE1.DAT", node) && writeFile(door / "TAVRIN.DAT", config);
  if (!written) return fail("cannot write the sample files under " + root.string());

  std::printf("Sample laid out in %s:\n", root.string().c_str());
  std::printf("  %s/  PLAYER.DAT (3 players), INFO.1 (a local call by %s), NODE1.DAT\n",
              host.string().c_str(), kPlayers[0].name);
  std::printf("  %s/  TAVRIN.DAT\n\n", door.string().c_str());
  std::printf("Run the door as the host would:\n  cd %s && parwick /CP%s /N1\n", host.string().c_str(),
              door.string().c_str());
  return 0;
}

}  // namespace parwick::admin
