// tavrin-admin, the kit's own tool: the same commands as parwick-admin in its own name, with
// no door, visit file or game text of The Parwick Stone taken for granted; and a door named
// by a relative path that either tool resolves from where it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/admin_run.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

AdminOptions kitTool(const fs::path& from = {}) {
  AdminOptions o;
  o.program = TAVRIN_ADMIN_BINARY;
  if (!from.empty()) o.beforeStart = [from] { (void)!chdir(from.c_str()); };
  return o;
}

bool speaksOfParwick(const std::string& text) {
  for (const char* word : {"parwick", "Parwick", "PARWICK", "castle", "kiss", "stone"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

TEST(KitTool, EveryHelpIsTheKitsOwn) {
  for (const char* command : {"sample", "players", "new-period", "watch", "check", "varn"}) {
    const AdminResult r = runAdmin({command, "--help"}, kitTool());
    EXPECT_EQ(r.code, 0) << command;
    EXPECT_TRUE(r.out.starts_with(std::string("Usage: tavrin-admin ") + command)) << r.out;
    EXPECT_FALSE(speaksOfParwick(r.out)) << r.out;
  }
  const AdminResult r = runAdmin({"--help"}, kitTool());
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(speaksOfParwick(r.out)) << r.out;
}

// What parwick-admin takes for granted (its door, its visit file) the kit's tool asks for.
TEST(KitTool, TheDoorAndItsVisitFileAreAlwaysNamed) {
  DoorDir dir;
  dir.layOut();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"sample", (dir.root / "s").string()}, "tavrin-admin sample: --door PROGRAM names the door to run\n"},
      {{"varn", dir.door.string(), "1", "Brannoc"}, "tavrin-admin varn: --door PROGRAM names the door to run\n"},
      {{"new-period", dir.door.string()}, "tavrin-admin new-period: --visit-file NAME names the door's visit file\n"},
  };
  for (const auto& c : cases) {
    const AdminResult r = runAdmin(c.args, kitTool());
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err + "Usage: tavrin-admin " + c.args[0])) << r.err;
    EXPECT_NE(r.err.find("Try 'tavrin-admin " + c.args[0] + " --help' for more.\n"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.root / "s"));
  // A failure of a shared subcommand speaks in the kit tool's name too.
  const AdminResult r = runAdmin({"players", (dir.root / "missing").string()}, kitTool());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("tavrin-admin players: ")) << r.err;
}

// A sample for any door: nothing in it names The Parwick Stone, and check reads it without
// looking for a visit file of Parwick's, in the kit's words.
TEST(KitTool, ASampleAndItsCheckAreTheDoorsOwn) {
  DoorDir dir;
  const fs::path root = dir.root / "s";
  const AdminResult sample = runAdmin({"sample", "--driver", "--door", "/bin/true", root.string()}, kitTool());
  ASSERT_EQ(sample.code, 0) << sample.err;
  EXPECT_NE(sample.out.find("  tavrin-admin watch " + root.string() + "/door 1\n"), std::string::npos) << sample.out;
  EXPECT_FALSE(speaksOfParwick(sample.out)) << sample.out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      EXPECT_FALSE(speaksOfParwick(readBytes(e.path()))) << e.path();
    }
  }

  const AdminResult check = runAdmin({"check", (root / "door").string()}, kitTool());
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_TRUE(check.out.ends_with("\ntavrin-admin check: node 1: a visit would reach the door's own screens\n"))
      << check.out;
  EXPECT_FALSE(speaksOfParwick(check.out)) << check.out;
  // parwick-admin still checks Parwick's visit file on the same layout, in Parwick's words.
  const AdminResult parwick = runAdmin({"check", (root / "door").string()});
  EXPECT_EQ(parwick.code, 0) << parwick.out;
  EXPECT_TRUE(parwick.out.ends_with("\nparwick-admin check: node 1: a visit would reach the castle\n")) << parwick.out;
}

// `sample --door ./build/hello`: the printed command cds to the host directory first, so the
// door is named from where sample ran; a relative door that is not there is refused.
TEST(KitTool, ARelativeDoorIsNamedFromWhereTheToolRan) {
  DoorDir dir;
  fs::create_directories(dir.root / "project" / "build");
  fs::copy_file(PARWICK_BINARY, dir.root / "project" / "build" / "door");
  const fs::path root = dir.root / "s";
  for (const bool kit : {true, false}) {
    AdminOptions o = kitTool(dir.root / "project");
    if (!kit) o.program.clear();
    const std::string tool = kit ? "tavrin-admin" : "parwick-admin";
    fs::remove_all(root);
    const AdminResult r = runAdmin({"sample", "--door", "./build/door", root.string()}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string command =
        "cd " + root.string() + "/host && " + (dir.root / "project/build/door").string() + " /CP" + root.string() +
        "/door /N1\n";
    EXPECT_TRUE(r.out.ends_with("\n  " + command)) << r.out;

    const AdminResult missing = runAdmin({"sample", "--door", "./build/hello", (dir.root / "t").string()}, o);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, tool + " sample: no door program at " + (dir.root / "project/build/hello").string() +
                               ": build the door first, or run sample from where its path starts, or give an "
                               "absolute path\n");
    EXPECT_FALSE(fs::exists(dir.root / "t"));
  }
}

// varn runs the door from VARN's directory: a relative --door is named from where varn ran.
TEST(KitTool, TheStandInRunsARelativeDoor) {
  DoorDir dir;
  dir.layOut();
  fs::create_directories(dir.root / "project" / "build");
  fs::copy_file(PARWICK_BINARY, dir.root / "project" / "build" / "door");
  PtyOptions o;
  o.workingDirectory = (dir.root / "project").string();
  o.raw = true;
  o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}};
  PtyProcess door = PtyProcess::exec(TAVRIN_ADMIN_BINARY, {"varn", "--door", "./build/door", dir.door.string(), "1",
                                                           "elsbeth"}, o);
  ASSERT_TRUE(door.readUntil("\x1b[6n", 60000)) << door.transcript();
  door.write("\x1b[25;1R");
  ASSERT_TRUE(door.readUntil("<More>", 60000)) << door.transcript();
  door.hangUp();
  const auto status = door.waitForExit(60000);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(readBytes(dir.host / "INFO.1").find("\r\nVARN stand-in\r\ntavrin-admin varn\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
