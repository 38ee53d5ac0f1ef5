// The lane run in-process on the kit's fakes: a clock that stands still until a wait moves
// it, a console that takes the keys, the host's files laid out for a local call.
#include <gtest/gtest.h>
#include <tavrin/tavrin.h>
#include <tavrin/testing/door_files.h>
#include <tavrin/testing/fakes.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "../lane.h"

namespace {

using namespace tavrin::test;

struct InProcessVisit {
  InProcessVisit() : s(clock, console) {
    tavrin::PlayerRecord brannoc = makePlayer("Brannoc", 3);
    brannoc.statGo = 25;
    brannoc.statCh = 10;
    dir.writeConfig(dir.host.string() + "/");
    dir.writePlayers({brannoc});
    dir.writeDrop(dropLines({.commPort = 0}));  // a local call: the sysop's keys are the caller's
    dir.writeNode();
  }
  ~InProcessVisit() { std::filesystem::current_path(startedIn); }
  // The caller's keys, one a second from 5 s on: each comes while the door waits for it.
  void keys(std::initializer_list<std::string> list) {
    std::int64_t at = 5000;
    for (const auto& k : list) {
      clock.after(at, [this, k] { console.press(k); });
      at += 1000;
    }
  }
  void run() {
    std::filesystem::current_path(dir.host);  // as the host starts the door
    EXPECT_EQ(tavrin::runDoor(s, dir.commandTail(), lamplighter::identity, lamplighter::lane), 0);
  }

  std::filesystem::path startedIn = std::filesystem::current_path();
  DoorDir dir{"lane"};
  FakeClock clock;  // 12-22-2026 until set
  FakeConsole console;
  tavrin::Session s;
};

TEST(LamplighterLane, ALampLitAndTheDoorLeftInOrder) {
  InProcessVisit visit;
  visit.keys({" ", "L", " ", "Q"});
  visit.run();
  const tavrin::PlayerRecord after = readPlayer(visit.dir.host / "PLAYER.DAT", 1);
  EXPECT_EQ(after.statGo, 15);
  EXPECT_EQ(after.statCh, 12);
  EXPECT_EQ(readBytes(visit.dir.door / "lamps.dat"), "1 12-22-2026\r\n");
  EXPECT_EQ(visit.console.restores, 1);
}

TEST(LamplighterLane, TheSysOpsF3KeepsTheLampsLitSoFar) {
  InProcessVisit visit;
  visit.keys({" ", "L", " ", "L", " ", std::string{'\0', static_cast<char>(tavrin::kScanF3)}});
  visit.run();
  EXPECT_EQ(readPlayer(visit.dir.host / "PLAYER.DAT", 1).statGo, 5);
  EXPECT_EQ(readBytes(visit.dir.door / "lamps.dat"), "1 12-22-2026\r\n1 12-22-2026\r\n");
}

}  // namespace
