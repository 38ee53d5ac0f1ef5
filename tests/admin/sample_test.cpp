// parwick-admin sample: a whole layout or none, and a command line the shell runs as printed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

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

// A DIR another user made or may write, or a host/ or door/ someone made before, is
// refused with nothing made: that user could swap host/ and have commands run as the sysop.
TEST(AdminSample, ADirectoryOthersMayChangeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  struct Case {
    const char* label;
    std::function<fs::path(const fs::path&)> make;  // from a fresh private directory, the DIR to lay out in
    std::string why;                               // the reason, {} for the path of the one refused
  };
  const Case cases[] = {
      {"another user's DIR",
       [](const fs::path& p) {
         fs::create_directory(p / "bbs");
         EXPECT_EQ(::chown((p / "bbs").c_str(), 65534, 65534), 0);
         return p / "bbs";
       },
       "/bbs belongs to another user (uid 65534)"},
      {"a DIR others may write",
       [](const fs::path& p) {
         fs::create_directory(p / "bbs");
         fs::permissions(p / "bbs", fs::perms::all);
         return p / "bbs";
       },
       "/bbs may be written by other users"},
      {"a new DIR in another user's directory",
       [](const fs::path& p) {
         fs::create_directory(p / "theirs");
         EXPECT_EQ(::chown((p / "theirs").c_str(), 65534, 65534), 0);
         return p / "theirs" / "bbs";
       },
       "/theirs belongs to another user (uid 65534)"},
      {"a new DIR in a directory others may write that is not sticky",
       [](const fs::path& p) {
         fs::create_directory(p / "open");
         fs::permissions(p / "open", fs::perms::all);
         return p / "open" / "bbs";
       },
       "/open may be written by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DoorDir dir;
    const fs::path target = c.make(dir.root);
    const auto before = entries(dir.root);
    const AdminResult r = runAdmin({"sample", target.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "parwick-admin sample: " + dir.root.string() + c.why +
                         "; lay the sample out in a directory of your own (mktemp -d)\n");
    EXPECT_EQ(entries(dir.root), before);
  }
  // A host/ that is there already, though empty, was not made by the sample.
  DoorDir dir;
  fs::create_directory(dir.root / "bbs");
  fs::create_directory(dir.root / "bbs" / "host");
  const AdminResult r = runAdmin({"sample", (dir.root / "bbs").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "parwick-admin sample: " + (dir.root / "bbs" / "host").string() +
                       " is there already; sample lays out only into directories it makes\n");
  EXPECT_FALSE(fs::exists(dir.root / "bbs" / "door"));
}

// A private directory (mktemp -d) and a new one under a sticky directory such as /tmp take
// the sample; under umask 0 nothing it makes may be written by others, nor its directories
// by the group.
TEST(AdminSample, APrivateDirectoryTakesItAndNothingMadeIsWritableByOthers) {
  DoorDir dir;
  const fs::path sticky = dir.root / "tmp";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  const fs::path privateDir = dir.root / "mine";
  fs::create_directory(privateDir);
  fs::permissions(privateDir, fs::perms::owner_all);
  for (const fs::path& target : {privateDir, sticky / "bbs"}) {
    SCOPED_TRACE(target.string());
    AdminOptions o;
    o.beforeStart = [] { ::umask(0); };
    const AdminResult r = runAdmin({"sample", target.string()}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      const fs::perms p = fs::symlink_status(e.path()).permissions();
      EXPECT_EQ(p & fs::perms::others_write, fs::perms::none) << e.path();
      if (e.is_directory()) {
        EXPECT_EQ(p & fs::perms::group_write, fs::perms::none) << e.path();
      }
    }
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
