// The real door on two machines that share the door's and VARN's directories through a
// file system whose clients cache (a FUSE client mounted once for each machine): a kiss on
// one machine turns the caller away on the other right after, and doors of one caller on
// both machines pressing K at once kiss once, their entries whole and none lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/caching_mount.h"
#include "support/door_run.h"
#include "support/stepped_clock.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Every DoorDir is made under /tmp: the machines share all of it.
constexpr const char* kShared = "/tmp";

struct Machines {
  CachingMount a{kShared}, b{kShared};
  std::string unavailable() const { return !a.unavailable().empty() ? a.unavailable() : b.unavailable(); }
};

std::function<void()> on(const CachingMount& machine) {
  const auto enter = machine.inMachine();
  const bool preload = doorTakesPreload();
  return [enter, preload] {
    enter();
    // The door's one-second pauses pass at once.
    if (preload) preloadIntoDoor(PARWICK_SHORT_WAIT_SHIM);
  };
}

std::vector<std::string> nodeArgs(const DoorDir& dir, int node) {
  return {"/CP" + dir.door.string(), "/N" + std::to_string(node)};
}

void addNodes(DoorDir& dir, int nodes) {
  for (int node = 2; node <= nodes; ++node) {
    dir.writeDrop(dropLines({}), node);
    dir.writeNode(node);
  }
}

bool turnedAway(const DoorRun& d) { return d.sent().find("unable to find the meadow") != std::string::npos; }

// A caller waits at the castle on machine A, whose client has read the visit file; the
// caller kisses on machine B; then presses K on A: A finds B's entry and turns the caller
// away, and B's entry is still there.
TEST(SharedDirectoryE2E, AKissOnOneMachineTurnsTheCallerAwayOnTheOther) {
  Machines m;
  if (!m.unavailable().empty()) GTEST_SKIP() << m.unavailable();
  DoorDir dir;
  dir.layOut();
  addNodes(dir, 2);
  DoorRun onA(dir, nodeArgs(dir, 1), true, on(m.a));
  onA.toCastle();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  {
    DoorRun onB(dir, nodeArgs(dir, 2), true, on(m.b));
    onB.toCastle();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    onB.kissToPause();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    onB.keyAfter("", " ");
    EXPECT_EQ(onB.exitCode(), 0);
  }
  ASSERT_TRUE(onA.process.waitUntilReading(kDoorWait));
  onA.process.write("k");
  onA.process.readUntil(
      [&](std::string_view) { return turnedAway(onA) || onA.sent().find("Press a key ...") != std::string::npos; },
      kDoorWait);
  EXPECT_TRUE(turnedAway(onA)) << "kissed twice: " << onA.sent();
  onA.keyAfter("", " ");
  EXPECT_EQ(onA.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n-1\r\n1\r\n");
}

// Doors of one caller on both machines press K at once, round after round: one kiss a
// round, and every door's entry whole in the visit file, none overwritten by another's.
TEST(SharedDirectoryE2E, DoorsOnTwoMachinesPressingKAtOnceKissOnceAndLoseNoEntry) {
  Machines m;
  if (!m.unavailable().empty()) GTEST_SKIP() << m.unavailable();
  constexpr int kPerMachine = 4, kRounds = 20;
  int kissed = 0;
  for (int round = 0; round < kRounds; ++round) {
    DoorDir dir;
    dir.layOut();
    addNodes(dir, 2 * kPerMachine);
    std::vector<std::unique_ptr<DoorRun>> doors;
    for (int node = 1; node <= 2 * kPerMachine; ++node)
      doors.push_back(std::make_unique<DoorRun>(dir, nodeArgs(dir, node), true, on(node <= kPerMachine ? m.a : m.b)));
    for (auto& d : doors) d->toCastle();
    for (auto& d : doors) ASSERT_TRUE(d->process.waitUntilReading(kDoorWait)) << d->sent();
    for (auto& d : doors) d->process.write("k");
    int kisses = 0;
    for (auto& d : doors) {
      const auto seen = d->process.readUntil(
          [&](std::string_view) { return d->sent().find("Press a key ...") != std::string::npos || turnedAway(*d); },
          kDoorWait);
      EXPECT_TRUE(seen) << d->sent();
      if (!turnedAway(*d)) ++kisses;
      if (d->process.waitUntilReading(kDoorWait)) d->process.write(" ");
      EXPECT_EQ(d->exitCode(), 0);
    }
    const std::string visits = readBytes(dir.door / "parwick.dat");
    int starts = 0, entries = 0;
    for (const auto& line : splitLines(visits)) {
      if (line == "-1") ++starts;
      else if (line == "1") ++entries;
      else ADD_FAILURE() << "round " << round << ": a torn line in " << visits;
    }
    ASSERT_EQ(starts, 2 * kPerMachine) << "round " << round << ": " << visits;
    ASSERT_EQ(kisses, 1) << "round " << round << ": " << visits;
    ASSERT_EQ(entries, 1) << "round " << round << ": " << visits;
    kissed += kisses;
  }
  std::printf("%d rounds of %d doors on each of two machines: %d kisses\n", kRounds, kPerMachine, kissed);
}

}  // namespace
}  // namespace tavrin::test
