// parwick-admin speaks with one voice: usage errors exit 2 and failures 1 in every
// subcommand, every message names the tool and the command, and the help and the manual
// page describe the commands the tool has.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "support/admin_run.h"
#include "tavrin/testing/door_files.h"

namespace tavrin::test {
namespace {

// Each row pairs a command line with its exit code. The rows for 2 are malformed, while those for
// 1 parse but fail on what they name. The long sample name fails on length: a slash, its 23
// characters and "/host/" make 30, so with any temporary root the host path passes the 31 that
// TAVRIN.DAT holds.
TEST(AdminVoice, UsageErrorsExit2AndFailuresExit1) {
  DoorDir dir;
  const std::string missing = (dir.root / "missing").string();
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"sample"}, 2},
      {{"sample", "a", "b"}, 2},
      {{"sample", "--bogus", "a"}, 2},
      {{"players"}, 2},
      {{"players", "a", "b"}, 2},
      {{"players", "--bogus", "a"}, 2},
      {{"new-period"}, 2},
      {{"new-period", "a", "b"}, 2},
      {{"new-period", "--bogus", "a"}, 2},
      {{"watch"}, 2},
      {{"watch", dir.door.string(), "one"}, 2},
      {{"watch", "--bogus", dir.door.string(), "1"}, 2},
      {{"check"}, 2},
      {{"check", "--bogus", dir.door.string()}, 2},
      {{"check", dir.door.string(), "1", "2"}, 2},
      {{"sample", (dir.root / "a-name-far-far-too-long").string()}, 1},
      {{"players", missing}, 1},
      {{"new-period", missing}, 1},
      {{"watch", missing, "1"}, 1},
      {{"watch", dir.door.string(), "1"}, 1},
  };
  for (const auto& c : cases) {
    const AdminResult r = runAdmin(c.args);
    // The subcommand must stand first in every row, since the expected prefix is built from it.
    const std::string& command = c.args[0];
    EXPECT_EQ(r.code, c.code) << command << " " << c.args.size() << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("parwick-admin " + command + ": ")) << r.err;
    if (c.code == 2) {
      EXPECT_NE(r.err.find("\nUsage: parwick-admin " + command + " "), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with("Try 'parwick-admin " + command + " --help' for more.\n")) << r.err;
    } else {
      // A failure is one line, so no usage text may follow it.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The search is case-sensitive: the "Usage:" required above does not trip it.
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
  }
  // An empty command line has no args[0], so it cannot be a row of the table.
  EXPECT_EQ(runAdmin({}).code, 2);
  const AdminResult unknown = runAdmin({"frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(unknown.err.starts_with("parwick-admin: unknown command 'frobnicate'\n")) << unknown.err;
}

// A page that cannot be opened gives an empty string, which shows up as an empty synopsis in the
// comparison below.
std::string manualPage(const std::string& tool) {
  std::ifstream in(std::string(PARWICK_SOURCE_DIR) + "/man/" + tool + ".1");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The commands `TOOL --help` lists, the manual page's synopsis, its sections and each
// command's own help agree, option by option, for The Parwick Stone's tool and the kit's.
TEST(AdminVoice, HelpAndManualPageDescribeTheTool) {
  for (const std::string tool : {"parwick-admin", "tavrin-admin"}) {
    AdminOptions o;
    if (tool == "tavrin-admin") o.program = TAVRIN_ADMIN_BINARY;
    const AdminResult help = runAdmin({"--help"}, o);
    ASSERT_EQ(help.code, 0);
    std::set<std::string> listed;
    // A command is indented by exactly two spaces and its description starts in lower case; deeper
    // continuation lines do not match.
    const std::regex commandLine("\n  ([a-z-]+) +[a-z]");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), commandLine); it != std::sregex_iterator();
         ++it)
      listed.insert((*it)[1]);
    // With nothing listed, an empty synopsis would compare equal and the loop over commands would
    // check nothing.
    ASSERT_FALSE(listed.empty()) << help.out;

    const std::string man = manualPage(tool);
    std::set<std::string> synopsis;
    // The match takes the closing newline too, so two such lines need another line between them
    // for both to be found.
    const std::regex manCommand("\n\\.B " + tool + " ([a-z-]+)\n");
    for (auto it = std::sregex_iterator(man.begin(), man.end(), manCommand); it != std::sregex_iterator(); ++it)
      synopsis.insert((*it)[1]);
    EXPECT_EQ(synopsis, listed) << tool;

    for (const auto& command : listed) {
      const AdminResult own = runAdmin({command, "--help"}, o);
      EXPECT_EQ(own.code, 0) << command;
      EXPECT_TRUE(own.out.starts_with("Usage: " + tool + " " + command)) << own.out;
      EXPECT_NE(man.find("\n.BI " + command + " "), std::string::npos) << tool << ": no section for " << command;
      // The name stops at a second hyphen: --visit-file is looked up as --visit, which the page's
      // longer name satisfies as a prefix.
      const std::regex option("--[a-z]+");
      for (auto it = std::sregex_iterator(own.out.begin(), own.out.end(), option); it != std::sregex_iterator();
           ++it) {
        const std::string name = (*it)[0];
        // --help is looked up once for all commands, under the literal word COMMAND.
        EXPECT_NE(man.find(name == "--help" ? "COMMAND\n.B --help" : "\n.B " + name), std::string::npos)
            << tool << " " << command << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::test
