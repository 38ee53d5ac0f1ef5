// parwick-admin new-period: after it, no caller is barred, whatever spelling or sharing
// the visit file has; each file it touched is named, each failure given in words.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/admin_run.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Both spellings: the door reads parwick.dat first and PARWICK.DAT once it is gone.
TEST(AdminNewPeriod, EverySpellingIsCleared) {
  DoorDir dir;
  dir.layOut();
  writeBytes(dir.door / "parwick.dat", "-1\r\n");
  writeBytes(dir.door / "PARWICK.DAT", "-1\r\n1\r\n");  // Brannoc, record 1, kissed
  const AdminResult r = runAdmin({"new-period", dir.door.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed " + (dir.door / "PARWICK.DAT").string() + ".\nRemoved " +
                       (dir.door / "parwick.dat").string() +
                       ".\nA new period begins: every caller may kiss the stone again.\n");
  EXPECT_EQ(r.err, "");

  // Brannoc reaches the castle again, and kisses the stone.
  DoorRun run(dir);
  run.toCastle("Brannoc");
  run.kissToPause();
  run.keyAfter("", " ");
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
}

// A visit file shared between door directories (hard link, symbolic link) is emptied in
// place, so every directory that shares it sees the new period.
TEST(AdminNewPeriod, ASharedVisitFileIsEmptiedInPlace) {
  DoorDir dir;
  const fs::path shared = dir.root / "shared.dat", other = dir.root / "other";
  fs::create_directories(other);
  writeBytes(shared, "-1\r\n1\r\n-1\r\n2\r\n");
  fs::create_hard_link(shared, dir.door / "Parwick.dat");
  fs::create_symlink(shared, dir.door / "parwick.dat");
  fs::create_symlink(shared, other / "parwick.dat");
  const AdminResult r = runAdmin({"new-period", dir.door.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Emptied " + (dir.door / "Parwick.dat").string() + " in place (one file under 2 names).\n" +
                       "Emptied " + (dir.door / "parwick.dat").string() + " in place (a link to " +
                       shared.string() + ").\n" + "A new period begins: every caller may kiss the stone again.\n");
  EXPECT_EQ(readBytes(shared), "");
  EXPECT_EQ(readBytes(other / "parwick.dat"), "");
  EXPECT_TRUE(fs::is_symlink(dir.door / "parwick.dat"));
  EXPECT_EQ(fs::hard_link_count(shared), 2u);
}

// A link another user planted in the door's directory (the directory is root's) leads the
// emptying nowhere: a pid file of digits under parwick.dat, any file under another door's
// name, a hard link to a file of theirs. Each refusal is named; the files are as they were.
TEST(AdminNewPeriod, ALinkOfAnotherUserIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to another user";
  struct Case {
    const char* label;
    bool symbolic;
    std::vector<std::string> visitFile;  // --visit-file NAME, or none
    std::string name;
    std::string contents;
  } cases[] = {
      {"a symbolic link to a pid file", true, {}, "parwick.dat", "4242\n"},
      {"another door's name, a symbolic link to any file", true, {"--visit-file", "lamp.dat"}, "lamp.dat",
       "root:x:0:0\n"},
      {"a hard link to another user's file", false, {}, "parwick.dat", "4242\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DoorDir dir;
    dir.layOut();
    const fs::path victim = dir.root / "victim", name = dir.door / c.name;
    writeBytes(victim, c.contents);
    if (c.symbolic) {
      fs::create_symlink(victim, name);
      ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
      fs::create_hard_link(victim, name);
    }
    std::vector<std::string> args{"new-period"};
    args.insert(args.end(), c.visitFile.begin(), c.visitFile.end());
    args.push_back(dir.door.string());
    const AdminResult r = runAdmin(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "parwick-admin new-period: " + name.string() +
                         (c.symbolic ? " is a symbolic link of another user (uid 65534): not followed"
                                     : " is a hard link to a file of another user (uid 65534): not written through it") +
                         "; it was left alone\n");
    EXPECT_EQ(readBytes(victim), c.contents);
  }
}

// Another door on the kit names its own file: every spelling of it is cleared (one shared
// through a link whatever it holds), and parwick.dat is left to The Parwick Stone.
TEST(AdminNewPeriod, AnotherDoorsVisitFileIsClearedByItsName) {
  DoorDir dir;
  dir.layOut();
  const fs::path shared = dir.root / "lamps-shared.dat";
  writeBytes(dir.door / "parwick.dat", "-1\r\n1\r\n");
  writeBytes(dir.door / "lamps.dat", "1 12-22-2026\r\n");
  writeBytes(shared, "2 12-22-2026\r\n");
  fs::create_symlink(shared, dir.door / "LAMPS.DAT");
  const AdminResult r = runAdmin({"new-period", "--visit-file", "lamps.dat", dir.door.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Emptied " + (dir.door / "LAMPS.DAT").string() + " in place (a link to " + shared.string() +
                       ").\nRemoved " + (dir.door / "lamps.dat").string() +
                       ".\nA new period begins: lamps.dat is cleared.\n");
  EXPECT_EQ(readBytes(shared), "");
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");

  const AdminResult none = runAdmin({"new-period", "--visit-file", "lamps.dat", dir.door.string()});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "Emptied " + (dir.door / "LAMPS.DAT").string() + " in place (a link to " + shared.string() +
                          ").\nA new period begins: lamps.dat is cleared.\n");
  EXPECT_EQ(runAdmin({"new-period", "--visit-file", "a/b", dir.door.string()}).code, 2);
}

// What is no visit file is left as it was, and the failure is said in words.
TEST(AdminNewPeriod, WhatIsNoVisitFileIsLeftAlone) {
  DoorDir dir;
  const fs::path victim = dir.root / "passwd";
  writeBytes(victim, "root:x:0:0:root:/root:/bin/sh\n");
  fs::create_symlink(victim, dir.door / "parwick.dat");
  ASSERT_EQ(mkfifo((dir.door / "PARWICK.DAT").c_str(), 0600), 0);
  fs::create_directory(dir.door / "Parwick.Dat");
  const AdminResult r = runAdmin({"new-period", dir.door.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "parwick-admin new-period: " + (dir.door / "PARWICK.DAT").string() +
                       " is not a plain file; it was left alone\n"
                       "parwick-admin new-period: " + (dir.door / "Parwick.Dat").string() +
                       " is not a plain file; it was left alone\n"
                       "parwick-admin new-period: " + (dir.door / "parwick.dat").string() +
                       " holds more than visit entries; it was left alone\n");
  EXPECT_EQ(readBytes(victim), "root:x:0:0:root:/root:/bin/sh\n");
}

TEST(AdminNewPeriod, AFailureIsSaidInWords) {
  DoorDir dir;
  writeBytes(dir.door / "parwick.dat", "-1\r\n1\r\n");
  AdminOptions o;
  if (geteuid() == 0) {
    o.beforeStart = [] {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    };
    fs::permissions(dir.root, fs::perms::owner_all | fs::perms::others_exec);  // the door dir is root's
  } else {
    fs::permissions(dir.door, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const AdminResult r = runAdmin({"new-period", dir.door.string()}, o);
  fs::permissions(dir.door, fs::perms::owner_all);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "parwick-admin new-period: cannot remove " + (dir.door / "parwick.dat").string() +
                       ": Permission denied\n");
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
}

// A door killed mid-write-back leaves its drop file's temporary in the host directory; a new
// period takes away those no live door holds a lock on, and names each. A process id is
// no proof: the door may run in another PID namespace or on another machine.
TEST(AdminNewPeriod, TemporariesNoDoorHoldsAreRemovedAndNamed) {
  DoorDir dir;
  dir.layOut();
  const fs::path dead = dir.host / "INFO$$$$.2.00000000deadbeef";
  const fs::path live = dir.host / "INFO$$$$.1.0123456789abcdef";
  const fs::path older = dir.host / "INFO$$$$.3.4242";  // an older door's, by process id
  writeBytes(dead, "half");
  writeBytes(live, "being written");
  writeBytes(older, "half");
  const int fd = ::open(live.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  const AdminResult r = runAdmin({"new-period", dir.door.string()});
  ::close(fd);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Left " + live.string() + " alone: the door of node 1 that writes it is running.\nRemoved " +
                       dead.string() + ", left by a door of node 2 that ended before its write-back finished.\nRemoved " +
                       older.string() + ", left by a door of node 3 that ended before its write-back finished.\n" +
                       "No visit file in " + dir.door.string() + ": every caller may kiss the stone already.\n");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
}  // namespace tavrin::test
