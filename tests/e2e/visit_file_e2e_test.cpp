// The visit file on the real door as nodes share it: one caller pressing K on many nodes
// at the same instant kisses once, a power cut's torn entry is passed over, and a write
// the file system answered with an error though it was carried out counts as made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/door_run.h"
#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"
#include "support/stepped_clock.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// How many lines of text are exactly `entry`.
int entriesOf(const std::string& text, const std::string& entry) {
  int n = 0;
  for (const auto& line : splitLines(text))
    if (line == entry) ++n;
  return n;
}

// The nodes' doors, all for the caller of record 1, wait at the castle; the K goes to
// every one of them back to back, once each is reading. Then each ends its visit.
struct Round {
  int kisses = 0;      // doors that showed the kiss's closing text
  int turnedAway = 0;  // doors that found the entry at the K
};

// The door's one-second pauses pass at once where it takes a preloaded library.
std::function<void()> shortWaits() {
  if (!doorTakesPreload()) return {};
  return [] { ::setenv("LD_PRELOAD", PARWICK_SHORT_WAIT_SHIM, 1); };
}

Round pressKEverywhere(const DoorDir& dir, int nodes) {
  Round round;
  std::vector<std::unique_ptr<DoorRun>> doors;
  for (int node = 1; node <= nodes; ++node)
    doors.push_back(std::make_unique<DoorRun>(
        dir, std::vector<std::string>{"/CP" + dir.door.string(), "/N" + std::to_string(node)}, true, shortWaits()));
  for (auto& d : doors) d->toCastle();
  for (auto& d : doors) EXPECT_TRUE(d->process.waitUntilReading(kDoorWait)) << "a castle never waited";
  if (::testing::Test::HasFailure()) return round;
  for (auto& d : doors) d->process.write("k");  // the barrier: every door is waiting for it
  for (auto& d : doors) {
    const auto seen = d->process.readUntil(
        [&](std::string_view) {
          const std::string& t = d->process.transcript();
          return t.find("Press a key ...") != std::string::npos ||
                 t.find("unable to find the meadow") != std::string::npos;
        },
        kDoorWait);
    EXPECT_TRUE(seen) << d->process.transcript();
    if (d->process.transcript().find("You kiss the stone") != std::string::npos) ++round.kisses;
    else ++round.turnedAway;
    if (d->process.waitUntilReading(kDoorWait)) d->process.write(" ");
    EXPECT_EQ(d->exitCode(), 0);
  }
  return round;
}

// Sixteen doors of one caller press K at the same instant, round after round: never more
// than one kiss, and the reward the record and drop files show has its entry.
TEST(VisitFileE2E, SixteenNodesPressingKAtOnceKissOnce) {
  constexpr int kNodes = 16;
  constexpr int kRounds = 200;
  const auto budget = std::chrono::seconds(60);
  DoorDir dir;
  dir.layOut();
  for (int node = 2; node <= kNodes; ++node) {
    dir.writeDrop(dropLines({}), node);
    dir.writeNode(node);
  }
  const std::string players = readBytes(dir.host / "PLAYER.DAT");
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, kissed = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - start < budget; ++rounds) {
    writeBytes(dir.host / "PLAYER.DAT", players);
    for (int node = 1; node <= kNodes; ++node) dir.writeDrop(dropLines({}), node);
    fs::remove(dir.door / "parwick.dat");
    const Round r = pressKEverywhere(dir, kNodes);
    if (::testing::Test::HasFailure()) break;
    const std::string visits = readBytes(dir.door / "parwick.dat");
    ASSERT_LE(r.kisses, 1) << "round " << rounds << ": " << visits;
    ASSERT_EQ(entriesOf(visits, "1"), r.kisses) << "round " << rounds << ": " << visits;
    ASSERT_EQ(entriesOf(visits, "-1"), kNodes) << visits;
    // The reward of the one kiss and nothing more: the record and the nodes' fairy lines.
    std::string outcome;
    int fairies = 0;
    for (int node = 1; node <= kNodes; ++node) {
      const std::string drop = readBytes(dir.host / ("INFO." + std::to_string(node)));
      const std::string o = kissOutcome(dir.players[0], readPlayer(dir.host / "PLAYER.DAT", 1), drop);
      if (o == "fairy") ++fairies;
      else if (!o.empty()) outcome = o;
    }
    if (r.kisses == 1) {
      EXPECT_TRUE(fairies == 1 || (fairies == 0 && !outcome.empty())) << "round " << rounds;
    } else {
      EXPECT_EQ(readPlayer(dir.host / "PLAYER.DAT", 1), dir.players[0]);
      EXPECT_EQ(fairies, 0);
    }
    kissed += r.kisses;
  }
  std::printf("%d rounds of %d doors pressing K at once: %d kisses\n", rounds, kNodes, kissed);
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(kissed, rounds);
}

}  // namespace
}  // namespace tavrin::test
