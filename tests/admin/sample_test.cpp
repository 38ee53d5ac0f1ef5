// parwick-admin sample: a whole layout or none, and a command line the shell runs as printed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/admin_run.h"
#include "tavrin/testing/door_files.h"
#include "support/door_drive.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  return names;
}

// A DIR whose layout the door could not use is refused before anything is made.
TEST(AdminSample, ABadDirIsRefusedBeforeAnythingIsMade) {
  DoorDir dir;
  writeBytes(dir.root / "file", "x");
  const struct {
    std::string dir;
    std::string message;
  } cases[] = {
      {(dir.root / "a\nb").string(),
       "the path " + dir.root.string() + "/a\\x0ab holds a control character, which TAVRIN.DAT and the door's "
       "command line cannot carry"},
      {(dir.root / "sub" / "a-name-far-too-long").string(),
       "the host directory " + dir.root.string() + "/sub/a-name-far-too-long/host/ is longer than the 31 "
       "characters TAVRIN.DAT can hold; choose a shorter DIR"},
      {(dir.root / "a /n2").string(),
       "the door's command line cannot name " + dir.root.string() + "/a /n2/door (a word of it starts with /N, "
       "/HS, /DB or /M); choose another DIR"},
      {(dir.root / "file").string(), dir.root.string() + "/file exists and is not a directory"},
  };
  for (const auto& c : cases) {
    const auto before = entries(dir.root);
    const AdminResult r = runAdmin({"sample", c.dir});
    EXPECT_EQ(r.code, 1) << c.dir;
    EXPECT_EQ(r.err, "parwick-admin sample: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(dir.root), before) << c.dir;
  }
}

// A disk that fills part-way through the layout leaves nothing behind.
TEST(AdminSample, AFailedWriteTakesTheLayoutBack) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  DoorDir dir;
  const fs::path small = dir.root / "m";
  fs::create_directory(small);
  // Two pages: PLAYER.DAT and INFO.1 fit, NODE1.DAT does not.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
  const AdminResult r = runAdmin({"sample", (small / "bbs").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "parwick-admin sample: cannot write " + (small / "bbs/host/NODE1.DAT").string() +
                       ": disk full\n");
  EXPECT_EQ(entries(small), std::vector<std::string>{});
  umount2(small.c_str(), MNT_DETACH);
}

// The command line printed is the one the shell runs, whatever the path holds.
TEST(AdminSample, ThePrintedCommandRunsTheDoor) {
  DoorDir dir;
  const fs::path root = dir.root / "it's b";
  const AdminResult r = runAdmin({"sample", root.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string quoted = dir.root.string() + "/it'\\''s b";
  const std::string command = "cd '" + quoted + "/host' && parwick '/CP" + quoted + "/door' /N1";
  const auto at = r.out.find("\n  cd ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + 3), command + "\n");

  PtyOptions o = xtermTerminal();
  o.env["PATH"] = fs::path(PARWICK_BINARY).parent_path().string() + ":/usr/bin:/bin";
  PtyProcess door = PtyProcess::exec("/bin/sh", {"-c", command}, o);
  for (auto [prompt, key] : {std::pair{"<More>", " "}, {"command,", "q"}, {"Press", " "}}) {
    ASSERT_TRUE(door.readUntil(prompt, 10000)) << prompt << door.transcript();
    ASSERT_TRUE(door.waitUntilReading(10000)) << prompt;  // a key wait drops what came before it
    door.write(key);
  }
  auto status = door.waitForExit(10000);
  ASSERT_TRUE(status && status->exitedWith(0));
  EXPECT_EQ(readBytes(root / "door" / "parwick.dat"), "-1\r\n");
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// Any door of the kit, reached as a BBS hands a native door its caller: on standard I/O.
TEST(AdminSample, ADriverLayoutForAnotherDoorPrintsThatDoorsCommand) {
  DoorDir dir;
  const fs::path root = dir.root / "s";
  const AdminResult r = runAdmin({"sample", "--driver", "--door", "/opt/doors/lamp lighter", root.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string command =
      "cd " + root.string() + "/host && '/opt/doors/lamp lighter' /CP" + root.string() + "/door /N1\n";
  ASSERT_GE(r.out.size(), command.size());
  EXPECT_EQ(r.out.substr(r.out.size() - command.size()), command);
  EXPECT_NE(r.out.find("parwick-admin watch " + root.string() + "/door 1\n"), std::string::npos) << r.out;
  const std::string drop = readBytes(root / "host" / "INFO.1");
  EXPECT_EQ(drop,
            "0\r\n3\r\nRIP NO\r\nFAIRY NO\r\n30\r\nBrannoc\r\nSample caller\r\nSample BBS\r\n1\r\n38400\r\n38400\r\n"
            "FOSSIL\r\n\r\n\r\n");

  EXPECT_EQ(runAdmin({"sample", "--door"}).code, 2);
}

}  // namespace
}  // namespace tavrin::test
