// parwick-admin, run as the sysop runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tavrin/testing/door_files.h"
#include "support/door_drive.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

// The code is -1 when the program was killed by a signal or had not finished within ten seconds.
// The text is all it wrote to its terminal, errors included.
struct Result {
  int code;
  std::string out;
};

Result admin(const std::vector<std::string>& args) {
  PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, args);
  // Returns once the process is reaped and its terminal closed, so the transcript taken next holds
  // the last output too.
  auto status = p.waitForExit(10000);
  return {status && status->exited() ? status->code : -1, p.transcript()};
}

TEST(Admin, SampleLaysOutABbsThatTheDoorRunsOn) {
  DoorDir dir;
  const auto root = dir.root / "bbs";
  Result r = admin({"sample", root.string()});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("parwick /CP" + (root / "door").string() + " /N1"), std::string::npos) << r.out;
  const std::string drop = readBytes(root / "host" / "INFO.1");
  // The first three lines are 3 + 3 + 8 = 14 bytes, line ends included.
  EXPECT_EQ(drop.substr(0, 14), "0\r\n3\r\nRIP NO\r\n");
  // Three records of 236 bytes, 708 in all.
  EXPECT_EQ(std::filesystem::file_size(root / "host" / "PLAYER.DAT"), 3u * 236);
  // The extra 3 covers the slash and the line end after the host path.
  EXPECT_EQ(readBytes(root / "door" / "TAVRIN.DAT").substr(0, (root / "host").string().size() + 3),
            (root / "host").string() + "/\r\n");

  PtyOptions o = xtermTerminal();
  // The door runs from the host directory and learns of its own directory only through /CP.
  o.workingDirectory = (root / "host").string();
  PtyProcess door = PtyProcess::exec(PARWICK_BINARY, {"/CP" + (root / "door").string(), "/N1"}, o);
  for (auto [prompt, key] : {std::pair{"<More>", " "}, {"command,", "q"}, {"Press", " "}}) {
    ASSERT_TRUE(door.readUntil(prompt, 10000)) << prompt;
    // A prompt on the screen does not yet mean the door is waiting for a key, so each key is held
    // back until the door sleeps in a read or poll of its terminal.
    ASSERT_TRUE(door.waitUntilReading(10000)) << prompt;
    door.write(key);
  }
  auto status = door.waitForExit(10000);
  ASSERT_TRUE(status && status->exitedWith(0));
  EXPECT_EQ(readBytes(root / "door" / "parwick.dat"), "-1\r\n");
  EXPECT_FALSE(std::filesystem::exists(root / "host" / "TAVRIN.ERR"));

  // A second run over the same directory must refuse it. The message is checked as well, since a
  // run that never finished would also give a code other than 0.
  Result again = admin({"sample", root.string()});
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.out.find("not empty"), std::string::npos);
}

TEST(Admin, PlayersListsTheRecords) {
  DoorDir dir;
  dir.layOut();
  Result table = admin({"players", (dir.host / "PLAYER.DAT").string()});
  ASSERT_EQ(table.code, 0);
  EXPECT_NE(table.out.find("   2  Elsbeth                  7"), std::string::npos) << table.out;
  Result json = admin({"players", "--json", (dir.host / "PLAYER.DAT").string()});
  ASSERT_EQ(json.code, 0);
  EXPECT_NE(json.out.find("{\"record\": 3, \"name\": \"Mordane\", \"longName\": \"Mordane of Varn\", \"level\": 12"),
            std::string::npos)
      << json.out;
  // A file that is not there and a missing argument must both fail.
  EXPECT_NE(admin({"players", (dir.host / "NOPE.DAT").string()}).code, 0);
  EXPECT_NE(admin({"players"}).code, 0);
}

TEST(Admin, NewPeriodRemovesTheVisitFile) {
  DoorDir dir;
  // Spelled in another case than the parwick.dat read after the visit above, so removal cannot
  // rest on one spelling.
  writeBytes(dir.door / "Parwick.DAT", "-1\r\n1\r\n");
  Result r = admin({"new-period", dir.door.string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.door / "Parwick.DAT"));
  // With the file already gone the command still succeeds; only a missing directory is an error.
  EXPECT_EQ(admin({"new-period", dir.door.string()}).code, 0);
  EXPECT_NE(admin({"new-period", (dir.root / "missing").string()}).code, 0);
}

TEST(Admin, EveryCommandHasHelp) {
  for (const char* command : {"sample", "players", "new-period"}) {
    Result r = admin({command, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(std::string("Usage: parwick-admin ") + command), std::string::npos);
  }
  EXPECT_NE(admin({"frobnicate"}).code, 0);
}

}  // namespace
}  // namespace tavrin::test
