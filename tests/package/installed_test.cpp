// The Debian package as a sysop meets it: its binaries, run from where the package put
// them, lay out a sample BBS, check it, and play one visit in a pseudo-terminal.
// scripts/package unpacks the package and names its root in PARWICK_INSTALLED_ROOT; without
// it there is nothing to test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavrin/testing/door_files.h"
#include "support/door_drive.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

struct Result {
  int code;
  std::string out;
};

TEST(InstalledPackage, SampleCheckAndOneVisit) {
  const char* root = std::getenv("PARWICK_INSTALLED_ROOT");
  if (root == nullptr) GTEST_SKIP() << "no unpacked package (scripts/package unpacks one)";
  const fs::path bin = fs::path(root) / "usr" / "bin";
  ASSERT_TRUE(fs::exists(bin / "parwick"));
  ASSERT_TRUE(fs::exists(bin / "parwick-admin"));
  auto admin = [&](const std::vector<std::string>& args) {
    PtyProcess p = PtyProcess::exec((bin / "parwick-admin").string(), args);
    auto status = p.waitForExit(10000);
    return Result{status && status->exited() ? status->code : -1, p.transcript()};
  };

  DoorDir dir;
  const fs::path bbs = dir.root / "bbs";
  const Result sample = admin({"sample", bbs.string()});
  ASSERT_EQ(sample.code, 0) << sample.out;
  EXPECT_NE(sample.out.find("parwick /CP" + (bbs / "door").string() + " /N1"), std::string::npos) << sample.out;
  const Result check = admin({"check", (bbs / "door").string(), "1"});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("parwick-admin check: node 1: a visit would reach the castle"), std::string::npos)
      << check.out;

  PtyOptions o = xtermTerminal();
  o.workingDirectory = (bbs / "host").string();
  PtyProcess door = PtyProcess::exec((bin / "parwick").string(), {"/CP" + (bbs / "door").string(), "/N1"}, o);
  for (auto [prompt, key] : {std::pair{"<More>", " "}, {"command,", "q"}, {"Press", " "}}) {
    ASSERT_TRUE(door.readUntil(prompt, 10000)) << prompt << "\n" << door.transcript();
    ASSERT_TRUE(door.waitUntilReading(10000)) << prompt;  // a key wait drops what came before it
    door.write(key);
  }
  auto status = door.waitForExit(10000);
  ASSERT_TRUE(status && status->exitedWith(0));
  EXPECT_EQ(readBytes(bbs / "door" / "parwick.dat"), "-1\r\n");
  const std::string drop = readBytes(bbs / "host" / "INFO.1");
  EXPECT_NE(drop.find("\r\nFAIRY NO\r\n"), std::string::npos) << drop;
  EXPECT_FALSE(fs::exists(bbs / "host" / "TAVRIN.ERR"));
  EXPECT_FALSE(fs::exists(bbs / "door" / "TAVRIN.ERR"));
}

}  // namespace
}  // namespace tavrin::test
