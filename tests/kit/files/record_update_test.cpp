// The record transaction and the way out's merge, on a whole run on the fakes: start-up
// reads the caller's record from a host laid out as VARN leaves it, the body spends.
#include "tavrin/record_update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tavrin/door.h"
#include "tavrin/exit.h"
#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

using namespace tavrin::test;

struct Purse {
  explicit Purse(std::int32_t gold) {
    PlayerRecord caller = makePlayer("Brannoc", 3);
    caller.statGo = gold;
    dir.writeConfig(dir.host.string() + "/");
    dir.writePlayers({caller, makePlayer("Elsbeth", 4)});
    for (int node : {1, 2}) {
      dir.writeDrop(dropLines({.commPort = 0}), node);
      dir.writeNode(node);
    }
  }
  ~Purse() { std::filesystem::current_path(startedIn); }

  // One door's whole run on node, the body given; the clock and console its own.
  void run(int node, const std::function<void(Session&)>& body) {
    FakeClock clock;
    FakeConsole console;
    Session s(clock, console);
    std::filesystem::current_path(dir.host);
    EXPECT_EQ(runDoor(s, dir.commandTail(node), {.name = "Purse"}, body), 0);
  }
  PlayerRecord onDisk() const { return readPlayer(dir.host / "PLAYER.DAT", 1); }
  // Another node's write of the caller's record, as its way out would leave it.
  void otherNodeSets(const PlayerRecord& r) const {
    std::fstream f(dir.host / "PLAYER.DAT", std::ios::in | std::ios::out | std::ios::binary);
    const std::string bytes = encodePlayerKey(r) + encodePlayerData(r);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string log() const {
    const auto path = dir.door / "TAVRIN.ERR";
    return std::filesystem::exists(path) ? readBytes(path) : "";
  }

  std::filesystem::path startedIn = std::filesystem::current_path();
  DoorDir dir{"purse"};
};

std::function<bool(PlayerRecord&)> spend(std::int32_t price) {
  return [price](PlayerRecord& r) {
    if (r.statGo < price) return false;
    r.statGo -= price;
    return true;
  };
}

TEST(UpdateRecord, ASpendIsWrittenAtOnceAndARefusalWritesNothing) {
  Purse purse(1200);
  purse.run(1, [&](Session& s) {
    EXPECT_TRUE(updateRecord(s, spend(1000)));
    EXPECT_EQ(purse.onDisk().statGo, 200);  // on disk before the way out
    EXPECT_EQ(s.record.statGo, 200);
    EXPECT_FALSE(updateRecord(s, spend(1000)));
    EXPECT_EQ(purse.onDisk().statGo, 200);
    EXPECT_EQ(s.record.statGo, 200);
  });
  EXPECT_EQ(purse.onDisk().statGo, 200);  // the way out carried nothing twice
  EXPECT_EQ(readPlayer(purse.dir.host / "PLAYER.DAT", 2), purse.dir.players[1]);
  EXPECT_EQ(purse.log(), "");
}

TEST(UpdateRecord, ReadsTheRecordAsItIsNowWithTheVisitsOwnChangesOnIt) {
  Purse purse(1200);
  purse.run(1, [&](Session& s) {
    PlayerRecord other = purse.onDisk();
    other.statGo = 300;  // the same caller spent 900 on node 2 meanwhile
    purse.otherNodeSets(other);
    s.record.statXp += 10;  // this visit's own, not written yet
    const bool paid = updateRecord(s, [&](PlayerRecord& r) {
      EXPECT_EQ(r.statGo, 300);
      EXPECT_EQ(r.statXp, 3310);
      return spend(1000)(r);
    });
    EXPECT_FALSE(paid);  // 1000 was there when the visit began; it is not now
    EXPECT_EQ(s.record.statGo, 300);
    EXPECT_EQ(purse.onDisk().statXp, 3300);  // a refusal writes nothing
    EXPECT_TRUE(updateRecord(s, spend(250)));
    EXPECT_EQ(purse.onDisk().statGo, 50);
    EXPECT_EQ(purse.onDisk().statXp, 3310);
  });
  EXPECT_EQ(purse.onDisk().statGo, 50);
  EXPECT_EQ(purse.onDisk().statXp, 3310);  // the 10 counted once
}

TEST(UpdateRecord, WhatTheChangeThrowsPassesThroughWithNothingWritten) {
  Purse purse(1200);
  purse.run(1, [&](Session& s) {
    EXPECT_THROW(updateRecord(s, [](PlayerRecord& r) -> bool {
                   r.statGo = 0;
                   throw KitError{err::kOverflow};
                 }),
                 KitError);
    EXPECT_EQ(purse.onDisk().statGo, 1200);
    EXPECT_EQ(s.files.openCount(), 0u);
    exitToHost(s, 0);
  });
}

TEST(WayOutMerge, AnAmountThatWouldGoBelowZeroIsWrittenAsZeroAndLogged) {
  Purse purse(1200);
  purse.run(1, [&](Session& s) {
    s.record.statGo -= 1000;  // spent without a transaction
    PlayerRecord other = purse.onDisk();
    other.statGo = 200;  // and the same 1000 on node 2
    purse.otherNodeSets(other);
  });
  EXPECT_EQ(purse.onDisk().statGo, 0);
  EXPECT_NE(purse.log().find("The caller's record at the way out: gold (Go) would go below 0: 200 in the "
                             "record, -1000 this visit; 0 written\r\n"),
            std::string::npos)
      << purse.log();
}

// Two doors on two nodes spending from one caller's purse at once, round after round:
// never more spent than there was, and nothing cut short at either way out.
TEST(UpdateRecord, TwoNodesSpendingFromOnePurseAtOnceNeverSpendMoreThanThereWas) {
  constexpr std::int32_t kPurse = 2000, kPrice = 7;
  constexpr int kRounds = 500;  // each: 1,000 in all, asking for 7,000
  Purse purse(kPurse);
  pid_t children[2] = {};
  for (int node : {1, 2}) {
    children[node - 1] = ::fork();
    ASSERT_GE(children[node - 1], 0);
    if (children[node - 1] != 0) continue;
    int paid = 0;
    purse.run(node, [&](Session& s) {
      for (int round = 0; round < kRounds; ++round)
        if (updateRecord(s, spend(kPrice))) ++paid;
    });
    std::ofstream(purse.dir.root / ("paid." + std::to_string(node))) << paid;
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const int paid = std::stoi(readBytes(purse.dir.root / "paid.1")) + std::stoi(readBytes(purse.dir.root / "paid.2"));
  EXPECT_EQ(paid, kPurse / kPrice);  // every coin that could be spent was, and no more
  EXPECT_EQ(purse.onDisk().statGo, kPurse - paid * kPrice);
  EXPECT_EQ(purse.log(), "");
}

}  // namespace
}  // namespace tavrin
