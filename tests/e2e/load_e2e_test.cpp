// Two hundred doors at once on one player file, all kissing the stone. A node number is
// two digits, so one host directory holds at most 99 nodes: the doors share PLAYER.DAT
// (one file, hard-linked into each host directory) and parwick.dat (one file, hard-linked
// into each door directory) across three host and door directory pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "support/temp_dir.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr int kDoors = 200;
constexpr int kNodesPerHost = 99;
constexpr int kLoadWait = 120000;  // two hundred sanitized doors on two cores

struct Node {
  fs::path host, door;
  int node = 0;
  std::string name;
  std::string dropBefore;
  std::unique_ptr<DoorRun> run;
};

TEST(LoadE2E, TwoHundredDoorsKissOnOnePlayerFile) {
  DoorDir dir;
  std::vector<PlayerRecord> players;
  for (int i = 0; i < kDoors; ++i) players.push_back(makePlayer("Player" + std::to_string(i + 1), 3));
  dir.writePlayers(players);
  writeBytes(dir.door / "parwick.dat", "");

  std::vector<Node> nodes(kDoors);
  for (int i = 0; i < kDoors; ++i) {
    const int pair = i / kNodesPerHost;
    Node& n = nodes[static_cast<std::size_t>(i)];
    n.host = pair == 0 ? dir.host : dir.root / ("host" + std::to_string(pair));
    n.door = pair == 0 ? dir.door : dir.root / ("door" + std::to_string(pair));
    n.node = i % kNodesPerHost + 1;
    n.name = "Player" + std::to_string(i + 1);
    if (n.node == 1 && pair > 0) {
      fs::create_directories(n.host);
      fs::create_directories(n.door);
      fs::create_hard_link(dir.host / "PLAYER.DAT", n.host / "PLAYER.DAT");
      fs::create_hard_link(dir.door / "parwick.dat", n.door / "parwick.dat");
    }
    const std::string hostLine = n.host.string() + "/";
    writeBytes(n.door / "TAVRIN.DAT", joinLines({hostLine, hostLine, "Test BBS", "Sysop", "Varn", "Parwick"}));
    n.dropBefore = joinLines(dropLines({.playerIndex = i, .name = n.name}));
    writeBytes(n.host / ("INFO." + std::to_string(n.node)), n.dropBefore);
    writeBytes(n.host / ("NODE" + std::to_string(n.node) + ".DAT"), joinLines({"NODE", "PORT 4"}));
  }

  for (Node& n : nodes)
    n.run = std::make_unique<DoorRun>(n.host, std::vector<std::string>{"/CP" + n.door.string(),
                                                                        "/N" + std::to_string(n.node)});
  for (Node& n : nodes) n.run->answerDetection(kLoadWait);
  // Each key is typed once its door waits to read it (a key wait throws away what came
  // before it), however late that is under load.
  for (Node& n : nodes) n.run->keyAfter("<More>", " ", kLoadWait);
  for (Node& n : nodes) n.run->awaitCastle(n.name, kLoadWait);
  if (HasFatalFailure()) return;
  for (Node& n : nodes) n.run->keyAfter("", "k", kLoadWait);
  for (Node& n : nodes) n.run->keyAfter("Press a key ...", " ", kLoadWait);
  if (HasFatalFailure()) return;
  for (Node& n : nodes) EXPECT_EQ(n.run->exitCode(kLoadWait), 0) << n.name;

  // Every record changed only in its own slot, by one outcome of the stone, which its
  // node's drop file agrees with.
  ASSERT_EQ(readBytes(dir.host / "PLAYER.DAT").size(), kDoors * kPlayerRecordLength);
  for (int i = 0; i < kDoors; ++i) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    const Node& n = nodes[static_cast<std::size_t>(i)];
    expectKissWrittenBack(players[static_cast<std::size_t>(i)], readPlayer(dir.host / "PLAYER.DAT", i + 1),
                          readBytes(n.host / ("INFO." + std::to_string(n.node))));
  }
  // Each run's "-1" and each kiss's record number, every line whole.
  std::map<std::string, int> lines;
  const std::string visits = readBytes(dir.door / "parwick.dat");
  ASSERT_TRUE(visits.ends_with("\r\n"));
  for (const auto& line : splitLines(visits)) ++lines[line];
  EXPECT_EQ(lines["-1"], kDoors);
  for (int i = 1; i <= kDoors; ++i) EXPECT_EQ(lines[std::to_string(i)], 1) << "record number " << i;
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kDoors + 1)) << "a line that is neither";
  for (const Node& n : nodes) {
    const std::string drop = readBytes(n.host / ("INFO." + std::to_string(n.node)));
    expectDropRewritten(n.dropBefore, drop, splitLines(drop).at(3));
    EXPECT_EQ(namesStartingWith(n.host, "INFO$$$$"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(n.host / "TAVRIN.ERR") || fs::exists(n.door / "TAVRIN.ERR"));
  }
}

}  // namespace
}  // namespace tavrin::test
