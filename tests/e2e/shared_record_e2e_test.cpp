// One caller's record written back from two machines that share VARN's directory through
// a file system whose clients cache (a FUSE client mounted once for each machine): the
// way out reads the record as the file system holds it, not as its machine cached it at
// start-up, so a reward written back from the other machine meanwhile stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

constexpr const char* kShared = "/tmp";  // every DoorDir is made under it

std::function<void()> on(const CachingMount& machine) {
  const auto enter = machine.inMachine();
  const bool preload = doorTakesPreload();
  return [enter, preload] {
    enter();
    if (preload) preloadIntoDoor(PARWICK_SHORT_WAIT_SHIM);
  };
}

// The caller waits at the castle on machine A, whose client read PLAYER.DAT at start-up;
// the caller kisses on machine B and leaves (B writes its reward back); then kisses on A
// and leaves. Two doors on the kit (each its own visit file), so both kisses count.
TEST(SharedRecordE2E, ARewardWrittenBackOnAnotherMachineStays) {
  CachingMount a{kShared}, b{kShared};
  if (!a.unavailable().empty()) GTEST_SKIP() << a.unavailable();
  if (!b.unavailable().empty()) GTEST_SKIP() << b.unavailable();
  for (int attempt = 0; attempt < 10; ++attempt) {
    DoorDir dir;
    dir.layOut();
    const fs::path other = dir.root / "other";
    fs::create_directories(other);
    fs::copy_file(dir.door / "TAVRIN.DAT", other / "TAVRIN.DAT");
    dir.writeDrop(dropLines({}), 2);
    dir.writeNode(2);
    const PlayerRecord before = dir.players[0];
    DoorRun onA(dir, {"/CP" + dir.door.string(), "/N1"}, true, on(a));
    onA.toCastle();
    ASSERT_FALSE(HasFatalFailure());
    PlayerRecord afterB;
    {
      DoorRun onB(dir, {"/CP" + other.string(), "/N2"}, true, on(b));
      onB.toCastle();
      ASSERT_FALSE(HasFatalFailure());
      onB.kissToPause();
      onB.keyAfter("", " ");
      ASSERT_EQ(onB.exitCode(), 0);
      afterB = readPlayer(dir.host / "PLAYER.DAT", 1);
    }
    onA.kissToPause();
    onA.keyAfter("", " ");
    ASSERT_EQ(onA.exitCode(), 0);
    const PlayerRecord after = readPlayer(dir.host / "PLAYER.DAT", 1);
    if (afterB == before || after == afterB) continue;  // a fairy's kiss on either: nothing to judge
    EXPECT_FALSE(hasErrorLog(dir)) << readBytes(dir.door / "TAVRIN.ERR");
    // A's reward on top of B's: one of the stone's changes to the record B left.
    const auto onTop = kissedRecords(afterB);
    EXPECT_NE(std::find(onTop.begin() + 1, onTop.end(), after), onTop.end()) << "B's reward was lost";
    return;
  }
  GTEST_SKIP() << "every round had a fairy's kiss";
}

}  // namespace
}  // namespace tavrin::test
