// The Lamplighter visited on a pseudo-terminal as a host starts it, in driver mode, with
// the kit's test-support library: a host laid out, the door run, its files read back.
#include <gtest/gtest.h>
#include <tavrin/testing/door_files.h>
#include <tavrin/testing/pty.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace tavrin::test;

constexpr int kWait = 20000;

// Gives the "mm-dd-yyyy" form the door writes in lamps.dat, so expected lines can be compared byte
// for byte.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%m-%d-%Y", &local);
  return text;
}

// A host with two callers and two nodes on one set of files. Brannoc is record 1; his default 25
// gold pays for two lamps at 10 and leaves 5, too little for a third.
struct Lane {
  explicit Lane(std::int32_t gold = 25) {
    tavrin::PlayerRecord brannoc = makePlayer("Brannoc", 3);
    brannoc.statGo = gold;
    brannoc.statCh = 10;
    dir.writeConfig(dir.host.string() + "/");
    dir.writePlayers({brannoc, makePlayer("Elsbeth", 7)});
    // Both nodes get the same drop lines, so start(1) and start(2) bring the same caller onto one
    // player file and one lamps.dat.
    for (int node : {1, 2}) {
      dir.writeDrop(dropLines({}), node);
      dir.writeNode(node);
    }
  }
  PtyProcess start(int node = 1) {
    PtyOptions o;
    o.workingDirectory = dir.host.string();
    o.raw = true;
    o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}};
    PtyProcess door = PtyProcess::exec(LAMPLIGHTER_BINARY, {"/CP" + dir.door.string(), "/N" + std::to_string(node)}, o);
    EXPECT_TRUE(door.readUntil("\x1b[6n", kWait));  // the terminal probe: an ANSI answer
    door.write("\x1b[25;1R");
    return door;
  }
  // Waits for text, then types key once the door waits to read it.
  static void keyAfter(PtyProcess& door, const std::string& text, const std::string& key) {
    ASSERT_TRUE(door.readUntil(text, kWait)) << door.transcript();
    ASSERT_TRUE(door.waitUntilReading(kWait));
    door.write(key);
  }
  std::string lampFile() const { return readBytes(dir.door / "lamps.dat"); }
  DoorDir dir{"lane"};
};

TEST(Lamplighter, ALampCostsTenGoldAndGivesCharmAndTheLaneRemembersIt) {
  Lane lane;
  PtyProcess door = lane.start();
  Lane::keyAfter(door, "<More>", " ");
  Lane::keyAfter(door, "Your choice, ", "L");
  Lane::keyAfter(door, "(+2 charm)", " ");
  Lane::keyAfter(door, "Your choice, ", "l");
  Lane::keyAfter(door, "(+2 charm)", " ");
  // statGo is 5 here, under kOilPrice, so updateRecord's callback returns false and lightOneLamp
  // leaves before the append: no charm and no line.
  Lane::keyAfter(door, "Your choice, ", "L");  // 5 gold left: not enough for the oil
  Lane::keyAfter(door, "Not enough for the oil.", " ");
  Lane::keyAfter(door, "Your choice, ", "Q");
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();

  const tavrin::PlayerRecord after = readPlayer(lane.dir.host / "PLAYER.DAT", 1);
  EXPECT_EQ(after.statGo, 5);
  EXPECT_EQ(after.statCh, 14);
  // Record numbers count from 1 and dir.players from 0, so record 2 is players[1]; it has to come
  // through unchanged.
  EXPECT_EQ(readPlayer(lane.dir.host / "PLAYER.DAT", 2), lane.dir.players[1]);
  const std::string line = "1 " + today() + "\r\n";
  EXPECT_EQ(lane.lampFile(), line + line);
}

TEST(Lamplighter, ThreeLampsADayAtMost) {
  Lane lane;
  const std::string line = "1 " + today() + "\r\n";
  // The door compares whole trimmed lines, so of these five only three are Brannoc's for today;
  // caller 2's line and the 1999 one don't count. Three reaches kLampsADay, and the refusal comes
  // before the record is touched.
  const std::string earlier = line + "2 " + today() + "\r\n" + line + "1 01-01-1999\r\n" + line;
  writeBytes(lane.dir.door / "lamps.dat", earlier);
  PtyProcess door = lane.start();
  Lane::keyAfter(door, "<More>", " ");
  Lane::keyAfter(door, "Your choice, ", "L");
  Lane::keyAfter(door, "Enough light from you tonight.", " ");
  Lane::keyAfter(door, "Your choice, ", "Q");
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  EXPECT_EQ(readPlayer(lane.dir.host / "PLAYER.DAT", 1).statGo, 25);
  EXPECT_EQ(lane.lampFile(), earlier);
}

TEST(Lamplighter, ThreeLampsADayAlsoForACallerOnTwoNodesAtOnce) {
  // Gold for ten lamps, so the fourth can fail only on the day's count.
  Lane lane(100);
  PtyProcess first = lane.start(1);
  PtyProcess second = lane.start(2);
  for (PtyProcess* door : {&first, &second}) Lane::keyAfter(*door, "<More>", " ");
  // Each node saw three lamps left when its lane was drawn; the lamps are lit in turn.
  for (int lamp = 0; lamp < 4; ++lamp) {
    // The turns go first, second, first, second. The node refused at the fourth lamp has lit just
    // one itself and learns of the other two from lamps.dat.
    PtyProcess& door = lamp % 2 == 0 ? first : second;
    Lane::keyAfter(door, "Your choice, ", "L");
    Lane::keyAfter(door, lamp < 3 ? "(+2 charm)" : "Enough light from you tonight.", " ");
  }
  for (PtyProcess* door : {&first, &second}) {
    Lane::keyAfter(*door, "Your choice, ", "Q");
    auto status = door->waitForExit(kWait);
    ASSERT_TRUE(status && status->exitedWith(0)) << door->transcript();
  }
  const std::string line = "1 " + today() + "\r\n";
  EXPECT_EQ(lane.lampFile(), line + line + line);
  const tavrin::PlayerRecord after = readPlayer(lane.dir.host / "PLAYER.DAT", 1);
  // 100 - 3 * 10 = 70, and charm 10 + 3 * 2 = 16. Nodes paying from their own copies would undo
  // each other's payment: both starting at 100, both would write 90.
  EXPECT_EQ(after.statGo, 70);
  EXPECT_EQ(after.statCh, 16);
}

TEST(Lamplighter, ACallerWhoHangsUpKeepsTheLampTheyLit) {
  Lane lane;
  PtyProcess door = lane.start();
  Lane::keyAfter(door, "<More>", " ");
  Lane::keyAfter(door, "Your choice, ", "L");
  // The message is printed after lightOneLamp has returned, so by now the gold is paid and the
  // line written. The hang-up then meets the door in pressAKey.
  ASSERT_TRUE(door.readUntil("(+2 charm)", kWait));
  ASSERT_TRUE(door.waitUntilReading(kWait));
  door.hangUp();
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0));
  EXPECT_EQ(readPlayer(lane.dir.host / "PLAYER.DAT", 1).statGo, 15);
  EXPECT_EQ(lane.lampFile(), "1 " + today() + "\r\n");
  EXPECT_NE(readBytes(lane.dir.door / "TAVRIN.ERR").find("Carrier Lost!!, Terminating..."), std::string::npos);
}

}  // namespace
