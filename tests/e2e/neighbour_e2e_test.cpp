// Another local user who may write VARN's or the door's directory, against the real door:
// a name planted there leads no write of the door's anywhere, and the door says why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/door_run.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody

std::vector<std::string> doorArgs(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

// A symbolic link of the other user's at `name`, to the victim.
void plantLink(const fs::path& name, const fs::path& victim) {
  ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
  ASSERT_EQ(::lchown(name.c_str(), kOther, kOther), 0);
}

struct Planted {
  const char* label;
  bool visitFile;  // parwick.dat in the door's directory, else TAVRIN.ERR in VARN's
};

class PlantedLink : public ::testing::TestWithParam<Planted> {};

// The visit file's first append (the visit test's) and the error log's line are refused:
// the victim is as it was, and the person at the door's standard error learns why.
TEST_P(PlantedLink, IsNotFollowedAndTheRefusalIsSaidOnStandardError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  DoorDir dir;
  dir.layOut();
  const fs::path victim = dir.root / "bashrc";
  writeBytes(victim, "# the BBS user's shell\n");
  const fs::path name = GetParam().visitFile ? dir.door / "parwick.dat" : dir.host / "TAVRIN.ERR";
  plantLink(name, victim);
  if (!GetParam().visitFile) fs::remove(dir.host / "NODE1.DAT");  // a failure to log
  const std::string player = readBytes(dir.host / "PLAYER.DAT");

  ExtraTerminal person;
  DoorRun run(dir, doorArgs(dir), true, [&person] { person.onto(2); });
  person.started();
  if (GetParam().visitFile) run.answerDetection();
  EXPECT_EQ(run.exitCode(), 0);
  const std::string said = person.drain(kDoorWait);

  EXPECT_EQ(readBytes(victim), "# the BBS user's shell\n");
  EXPECT_TRUE(fs::is_symlink(name));
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), player);
  EXPECT_NE(said.find("parwick: " + name.string() + " is a symbolic link of another user (uid 65534): not followed\r\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(run.sent().find("symbolic link"), std::string::npos) << "told on the caller's line";
}

INSTANTIATE_TEST_SUITE_P(NeighbourE2E, PlantedLink,
                         ::testing::Values(Planted{"VisitFile", true}, Planted{"ErrorLog", false}),
                         [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.label); });

// A link the sysop made (root's) still leads the visit file where the sysop wants it.
TEST(NeighbourE2E, TheSysopsOwnLinkStillWorks) {
  DoorDir dir;
  dir.layOut();
  const fs::path elsewhere = dir.root / "visits";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::symlink((elsewhere / "parwick.dat").c_str(), (dir.door / "parwick.dat").c_str()), 0);
  DoorRun run(dir);
  run.toCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  ASSERT_EQ(run.exitCode(), 0);
  EXPECT_EQ(readBytes(elsewhere / "parwick.dat"), "-1\r\n");
  EXPECT_FALSE(hasErrorLog(dir));
}

// Started with umask 0 (some launchers leave it), the door still makes no file another user
// could write: one who appended "99999" to parwick.dat would end every visit at start-up.
TEST(NeighbourE2E, UnderUmaskZeroNothingTheDoorMakesIsWritableByOthers) {
  DoorDir dir;
  dir.layOut();
  {
    DoorRun run(dir, doorArgs(dir), true, [] { ::umask(0); });
    run.toCastle();
    run.keyAfter("", "q");
    run.keyAfter("Press a key ...", " ");
    ASSERT_EQ(run.exitCode(), 0);
  }
  fs::remove(dir.host / "NODE1.DAT");  // and a failure, for the error log
  {
    DoorRun run(dir, doorArgs(dir), true, [] { ::umask(0); });
    ASSERT_EQ(run.exitCode(), 0);
  }
  for (const fs::path& made : {dir.door / "parwick.dat", dir.host / "TAVRIN.ERR"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0664u) << made;
  }
}

}  // namespace
}  // namespace tavrin::test
