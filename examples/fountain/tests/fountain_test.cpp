// The fountain run in-process on the kit's fakes: a clock that stands still until a wait moves
// it, a console that takes the keys (a local call: the sysop's keys are the caller's).
#include <gtest/gtest.h>
#include <tavrin/tavrin.h>
#include <tavrin/testing/door_files.h>
#include <tavrin/testing/fakes.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "../fountain.h"

namespace {

using namespace tavrin::test;

// Holds one visit's files, clock, console and session. A test queues its keys first, since run()
// returns only when the door has ended.
struct InProcessVisit {
  InProcessVisit() : s(clock, console) {
    tavrin::PlayerRecord brannoc = makePlayer("`$Brannoc", 3);
    brannoc.statGo = 100;
    dir.writeConfig(dir.host.string() + "/");
    dir.writePlayers({brannoc});
    dir.writeDrop(dropLines({.name = "`$Brannoc", .commPort = 0}));
    dir.writeNode();
  }
  // Runs before the members are destroyed, so the process is out of dir.host by the time dir goes.
  ~InProcessVisit() { std::filesystem::current_path(startedIn); }
  // The keys, one a second from 5 s on: each comes while the door waits for it.
  void keys(std::initializer_list<std::string> list) {
    std::int64_t at = 5000;
    for (const auto& k : list) {
      // k is copied: the list is gone when the clock calls this during run().
      clock.after(at, [this, k] { console.press(k); });
      at += 1000;
    }
  }
  void run() {
    std::filesystem::current_path(dir.host);
    EXPECT_EQ(tavrin::runDoor(s, dir.commandTail(), fountain::identity, fountain::visit), 0);
  }
  std::string doorFile(const char* name) const { return readBytes(dir.door / name); }

  std::filesystem::path startedIn = std::filesystem::current_path();
  DoorDir dir{"fountain"};
  FakeClock clock;
  FakeConsole console;
  // Stays below clock and console: members are built in declaration order, and the session's
  // constructor is given both.
  tavrin::Session s;
};

// Built from two characters because a string literal would stop at the leading zero; 0x3f is 63,
// the fountain's kScanF5.
const std::string kF5{'\0', '\x3f'};

// The wish refuses x, so 2, x, 5 reads as 25; the purse ends at 100 - 7 - 25 = 68 and the fountain
// at 32. DEL rubs out the i, leaving "ho".
TEST(Fountain, ACoinAWishAndWordsOnTheStone) {
  InProcessVisit visit;
  visit.keys({"t", "W", "2", "x", "5", "\r", "c", "h", "i", "\x7f", "o", "\r", "q"});
  visit.run();
  EXPECT_EQ(readPlayer(visit.dir.host / "PLAYER.DAT", 1).statGo, 100 - fountain::kCoin - 25);
  EXPECT_EQ(visit.doorFile("fountain.dat"), std::to_string(fountain::kCoin + 25) + "\r\n");
  EXPECT_EQ(visit.doorFile("stone.txt"), "ho\r\n");
  EXPECT_EQ(visit.doorFile("visits.txt"), "Brannoc left: leaving\r\n");  // the plain name
}

TEST(Fountain, AWishPastThePurseTakesNothing) {
  InProcessVisit visit;
  visit.keys({"w", "5", "0", "0", "\r", "q"});
  visit.run();
  EXPECT_EQ(readPlayer(visit.dir.host / "PLAYER.DAT", 1).statGo, 100);
  // The throw opens the file before the purse refuses 500, so an empty file passes as well as
  // none.
  EXPECT_FALSE(std::filesystem::exists(visit.dir.door / "fountain.dat") && visit.doorFile("fountain.dat") != "");
}

TEST(Fountain, TheSysOpsF5BlessesAndF3TellsTheHookWhy) {
  InProcessVisit visit;
  visit.keys({kF5, "t", std::string{'\0', static_cast<char>(tavrin::kScanF3)}});
  visit.run();
  EXPECT_EQ(readPlayer(visit.dir.host / "PLAYER.DAT", 1).statGo, 100 + 10 - fountain::kCoin);
  EXPECT_EQ(visit.doorFile("visits.txt"), "Brannoc left: F3\r\n");
}

// With no keys queued, only the door's own waits move the clock, so the four minutes pass without
// real waiting.
TEST(Fountain, AQuietCallerIsWarnedThenSentHomeAfterTheFountainsFourMinutes) {
  InProcessVisit visit;
  visit.run();
  EXPECT_EQ(visit.doorFile("visits.txt"), "Brannoc left: inactivity\r\n");
  EXPECT_NE(readBytes(visit.dir.door / "TAVRIN.ERR").find("KeyBoard TimeOut! Terminating ..."), std::string::npos);
}

}  // namespace
