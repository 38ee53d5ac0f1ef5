// The Copper Fountain on pseudo-terminals as a host starts it, in driver mode: two nodes
// spending from one caller's purse at once, a line typed in one go, the caller's editing
// and function keys; and a faulty door on the same kit.
#include <gtest/gtest.h>
#include <tavrin/testing/door_files.h>
#include <tavrin/testing/pty.h>

#include <string>
#include <vector>

namespace {

using namespace tavrin::test;

constexpr int kWait = 60000;  // a sanitized door on a loaded machine: every wait ends on its event
constexpr std::int32_t kCoin = 7;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Fountain {
  explicit Fountain(std::int32_t gold) {
    tavrin::PlayerRecord brannoc = makePlayer("Brannoc", 3);
    brannoc.statGo = gold;
    dir.writeConfig(dir.host.string() + "/");
    dir.writePlayers({brannoc, makePlayer("Elsbeth", 7)});
    for (int node : {1, 2}) {
      dir.writeDrop(dropLines({}), node);
      dir.writeNode(node);
    }
  }
  PtyProcess start(const std::string& binary, int node = 1, std::map<std::string, std::string> env = {}) {
    PtyOptions o;
    o.workingDirectory = dir.host.string();
    o.raw = true;
    o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}};
    o.env.insert(env.begin(), env.end());
    PtyProcess door = PtyProcess::exec(binary, {"/CP" + dir.door.string(), "/N" + std::to_string(node)}, o);
    EXPECT_TRUE(door.readUntil("\x1b[6n", kWait));  // the terminal probe: an ANSI answer
    door.write("\x1b[25;1R");
    return door;
  }
  PtyProcess startFountain(int node = 1) {
    PtyProcess door = start(FOUNTAIN_BINARY, node);
    EXPECT_TRUE(door.readUntil("Your choice, ", kWait)) << door.transcript();
    return door;
  }
  static void leave(PtyProcess& door) {
    door.write("q");
    auto status = door.waitForExit(kWait);
    ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  }
  std::string doorFile(const char* name) const {
    return std::filesystem::exists(dir.door / name) ? readBytes(dir.door / name) : "";
  }
  DoorDir dir{"fountain"};
};

// The fountain's own proof: a thousand rounds, in each of which both nodes throw a coin from
// the same purse at once. Every throw is answered within its round; never more is spent
// than there was, every coin that could be spent is, the fountain holds exactly what was
// paid, and nothing is cut short or logged at either way out.
TEST(Fountain, TwoNodesSpendingFromOnePurseAtOnceNeverSpendMoreThanThereWas) {
  constexpr std::int32_t kPurse = 2000;
  constexpr int kRounds = 1000;
  Fountain fountain(kPurse);
  PtyProcess first = fountain.startFountain(1);
  PtyProcess second = fountain.startFountain(2);
  for (int round = 0; round < kRounds; ++round) {
    first.write("t");
    second.write("t");
    for (PtyProcess* door : {&first, &second})
      ASSERT_TRUE(door->readUntil("Your choice, ", kWait)) << "round " << round << "\n" << door->transcript();
  }
  Fountain::leave(first);
  Fountain::leave(second);

  const std::size_t splashes = count(first.transcript(), "Splash!") + count(second.transcript(), "Splash!");
  const std::size_t refused = count(first.transcript(), "too light") + count(second.transcript(), "too light");
  EXPECT_EQ(splashes + refused, 2u * kRounds);
  EXPECT_EQ(splashes, static_cast<std::size_t>(kPurse / kCoin));
  EXPECT_EQ(readPlayer(fountain.dir.host / "PLAYER.DAT", 1).statGo, kPurse - static_cast<std::int32_t>(splashes) * kCoin);
  EXPECT_EQ(fountain.doorFile("fountain.dat"), std::to_string(splashes * kCoin) + "\r\n");
  EXPECT_EQ(readPlayer(fountain.dir.host / "PLAYER.DAT", 2), fountain.dir.players[1]);
  EXPECT_EQ(fountain.doorFile("TAVRIN.ERR"), "");  // no merge cut short, nothing else either
}

TEST(Fountain, ALinePastedInOneGoIsCarvedWholeAndShownAsTyped) {
  Fountain fountain(100);
  PtyProcess door = fountain.startFountain();
  const std::string words = "a pony | with `$ spots {x}~";
  door.write("c");
  ASSERT_TRUE(door.readUntil("Your words: ", kWait)) << door.transcript();
  door.write(words + "\r");  // one write, as a paste or a line-mode client sends it
  ASSERT_TRUE(door.readUntil("The stone now reads: " + words + "\r\n", kWait)) << door.transcript();
  ASSERT_TRUE(door.readUntil("Your choice, ", kWait));
  Fountain::leave(door);
  EXPECT_EQ(fountain.doorFile("stone.txt"), words + "\r\n");
}

TEST(Fountain, TheCallersEditingAndFunctionKeysArriveByName) {
  Fountain fountain(100);
  PtyProcess door = fountain.startFountain();
  // The caller's F1 (VT100 form) is the fountain's hot key: the fountain is drawn again.
  door.write("\x1bOP");
  ASSERT_TRUE(door.readUntil("The Copper Fountain", kWait)) << door.transcript();
  ASSERT_TRUE(door.readUntil("Your choice, ", kWait));
  // A cursor key at the menu is one key the fountain has no use for, not "[" and "A".
  door.write("\x1b[A\x1b[B\x1b[5~c");
  ASSERT_TRUE(door.readUntil("Your words: ", kWait)) << door.transcript();
  // DEL rubs out, Left goes back into the line, End to its end.
  door.write("ab\x7f" "c\x1b[DX\x1b[F!\r");
  ASSERT_TRUE(door.readUntil("The stone now reads: aXc!\r\n", kWait)) << door.transcript();
  ASSERT_TRUE(door.readUntil("Your choice, ", kWait));
  // A wish takes digits only, five at most.
  door.write("w");
  ASSERT_TRUE(door.readUntil("for your wish? ", kWait));
  door.write("0001x23\r");  // "00012": the x refused, the 3 one past the five
  ASSERT_TRUE(door.readUntil("Splash!", kWait)) << door.transcript();
  ASSERT_TRUE(door.readUntil("Your choice, ", kWait));
  Fountain::leave(door);
  EXPECT_EQ(fountain.doorFile("stone.txt"), "aXc!\r\n");
  EXPECT_EQ(readPlayer(fountain.dir.host / "PLAYER.DAT", 1).statGo, 100 - 12);
}

TEST(FaultyDoor, AThrowOfAnyTypeFromTheBodyIsAProgramErrorWithNothingSaved) {
  Fountain fountain(100);
  PtyProcess door = fountain.start(FAULTY_DOOR_BINARY, 1, {{"FAULTY_DOOR", "body"}});
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  EXPECT_EQ(door.transcript().find("terminate called"), std::string::npos) << door.transcript();
  EXPECT_NE(door.transcript().find("Program ERROR, please notify the SysOp ..."), std::string::npos);
  EXPECT_TRUE(fountain.doorFile("TAVRIN.ERR").ends_with("Program error #5, Terminating...\r\n")) << fountain.doorFile("TAVRIN.ERR");
  EXPECT_EQ(readPlayer(fountain.dir.host / "PLAYER.DAT", 1).statGo, 100);
}

TEST(FaultyDoor, AThrowFromTheWayOutHookIsLoggedAndTheWayOutGoesOn) {
  Fountain fountain(100);
  PtyProcess door = fountain.start(FAULTY_DOOR_BINARY, 1, {{"FAULTY_DOOR", "hook"}});
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  EXPECT_TRUE(fountain.doorFile("TAVRIN.ERR")
                  .ends_with("The door's way-out hook failed (leaving): an exception of the door's own type\r\n"))
      << fountain.doorFile("TAVRIN.ERR");
  EXPECT_EQ(readPlayer(fountain.dir.host / "PLAYER.DAT", 1).statGo, 200);  // written back all the same
}

}  // namespace
