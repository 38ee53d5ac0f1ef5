#include "platform/files.h"
#include "kit/files/file_errors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tavrin/errors.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

class FilesTest : public ::testing::Test {
 protected:
  // Faults are armed through a free function and not on a File, so one that was not used up could
  // hit a later test. This runs even when an ASSERT left the test early.
  void TearDown() override { clearFaults(); }
  TempDir dir;
};

// Runs f and gives the number of the KitError it throws, or 0 when it returns normally, so 0
// stands for success in the comparisons below. An exception of another type is not caught here and
// fails the test.
std::int16_t errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KitError& e) {
    return e.number;
  }
  return 0;
}

TEST(NativePath, BackslashIsASeparatorAndNothingElseChanges) {
  EXPECT_EQ(nativePath("C:\\Bbs\\Varn\\INFO.1"), "C:/Bbs/Varn/INFO.1");
  // A path already written with slashes comes back unchanged, its trailing slash included.
  EXPECT_EQ(nativePath("/srv/Varn/"), "/srv/Varn/");
}

TEST_F(FilesTest, ResolvePathPrefersTheExactNameThenTheFirstCaseVariantInSortedOrder) {
  writeFile(dir / "player.dat", "a");
  writeFile(dir / "Player.dat", "b");
  EXPECT_EQ(resolvePath(dir / "player.dat"), dir / "player.dat");
  // "Player.dat" sorts before "player.dat".
  EXPECT_EQ(resolvePath(dir / "PLAYER.DAT"), dir / "Player.dat");
  // Backslashes are separators, and a missing name keeps its own spelling.
  EXPECT_EQ(resolvePath(dir.path() + "\\NEW.TXT"), dir / "NEW.TXT");
}

TEST_F(FilesTest, ANewFileTakesTheSpellingOfAnExistingCaseVariant) {
  writeFile(dir / "lognow.txt", "old\r\n");
  // The name asked for has no exact match, so the open must settle on lognow.txt. A second file
  // beside it would split the log in two.
  File f = File::open(dir / "LOGNOW.TXT", OpenKind::Append);
  f.write("new\r\n");
  f.close();
  EXPECT_EQ(readFile(dir / "lognow.txt"), "old\r\nnew\r\n");
  EXPECT_FALSE(test::pathExists(dir / "LOGNOW.TXT"));
}

TEST_F(FilesTest, FileExistsCountsRegularFilesOnly) {
  writeFile(dir / "plain", "x");
  ::mkdir((dir / "sub").c_str(), 0755);
  ::mkfifo((dir / "fifo").c_str(), 0644);
  ::symlink((dir / "plain").c_str(), (dir / "link").c_str());
  ::symlink((dir / "sub").c_str(), (dir / "dirlink").c_str());
  EXPECT_TRUE(fileExists(dir / "plain"));
  // The same case-blind lookup applies as for opening, so a differently spelled name counts as
  // present.
  EXPECT_TRUE(fileExists(dir / "PLAIN"));
  // A link is judged by what it points to: this one leads to a regular file and counts, while
  // dirlink leads to a directory and does not.
  EXPECT_TRUE(fileExists(dir / "link"));
  EXPECT_FALSE(fileExists(dir / "sub"));
  EXPECT_FALSE(fileExists(dir / "dirlink"));
  EXPECT_FALSE(fileExists(dir / "fifo"));
  EXPECT_FALSE(fileExists(dir / "missing"));
  // Going below a regular file is impossible, yet the answer is a plain false and not an error.
  EXPECT_FALSE(fileExists(dir / "plain/below"));
  EXPECT_FALSE(fileExists(""));
}

TEST_F(FilesTest, ReadLineAcceptsCrLfLfAndCrAndKeepsEverythingElse) {
  const char bytes[] = "one  \r\ntwo\nthree\rfour\r\n\r\nnul\0byte\xff\r\nlast";
  // The length is given because the text holds a NUL, at which a plain C string would end; the 1
  // taken off is the literal's own terminator.
  writeFile(dir / "t", std::string(bytes, sizeof bytes - 1));
  File f = File::open(dir / "t", OpenKind::Input);
  std::string line;
  std::vector<std::string> lines;
  while (f.readLine(line)) lines.push_back(line);
  // Trailing blanks, the NUL and the byte 0xff survive. The CR after "three" ends a line by
  // itself, the second of two CR LF pairs gives an empty line, and "last" counts although nothing
  // ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"one  ", "two", "three", "four", "",
                                             std::string("nul\0byte\xff", 9), "last"}));
  EXPECT_TRUE(f.atEnd());
}

TEST_F(FilesTest, ACrLfSplitAcrossReadChunksIsOneLineEnd) {
  // The first read takes 65536 bytes: put the CR last in it and the LF first in the next.
  std::string text(65535, 'a');
  // The letters fill offsets 0 to 65534, so the CR lands at 65535 and the LF at 65536.
  text += "\r\nb\r\n";
  writeFile(dir / "t", text);
  File f = File::open(dir / "t", OpenKind::Input);
  std::string line;
  ASSERT_TRUE(f.readLine(line));
  EXPECT_EQ(line.size(), 65535u);
  // Were the LF taken for a line end of its own, an empty line would come here before "b".
  ASSERT_TRUE(f.readLine(line));
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(f.readLine(line));
}

TEST_F(FilesTest, ALineWithoutEndInSightIsCutOrComesInPieces) {
  const std::size_t limit = File::kLineLimit;
  std::string huge(3 * limit + 7, 'x');
  // Different letters on both sides of the limit show a cut that is one byte off, which a run of
  // equal letters could hide from the content check.
  huge[limit - 1] = 'a';
  huge[limit] = 'b';  // the first byte past the limit
  writeFile(dir / "t", huge + "\r\nnext\r\n" + huge);  // the last line has no end at all
  {
    File f = File::open(dir / "t", OpenKind::Input);
    std::string line;
    ASSERT_TRUE(f.readLine(line));
    EXPECT_EQ(line, huge.substr(0, limit));
    ASSERT_TRUE(f.readLine(line));
    EXPECT_EQ(line, "next");  // the rest of the long line was skipped, its end kept
    // The unended last line is cut as well and its rest skipped up to the end of the file, so the
    // next read finds nothing.
    ASSERT_TRUE(f.readLine(line));
    EXPECT_EQ(line.size(), limit);
    EXPECT_FALSE(f.readLine(line));
  }
  File f = File::open(dir / "t", OpenKind::Input);
  std::string piece, joined;
  bool whole = false;
  std::vector<bool> ends;
  while (f.readLinePiece(piece, limit, whole)) {
    EXPECT_LE(piece.size(), limit);
    joined += piece;
    // The bar marks where a line was reported complete, so one comparison checks both the bytes
    // and the places of the line ends.
    if (whole) joined += "|";
    ends.push_back(whole);
  }
  EXPECT_EQ(joined, huge + "|next|" + huge + "|");
  // A line of 3 * limit + 7 bytes comes as three full pieces and one of 7, and only the last is
  // whole. "next" is whole at once. The final line has no end, but the end of the file completes
  // it.
  EXPECT_EQ(ends, (std::vector<bool>{false, false, false, true, true, false, false, false, true}));
}

TEST_F(FilesTest, OutputTruncatesAppendAppendsRandomAccessCreates) {
  writeFile(dir / "o", "long old text");
  File out = File::open(dir / "o", OpenKind::Output);
  out.write("new");
  out.close();
  EXPECT_EQ(readFile(dir / "o"), "new");

  File app = File::open(dir / "o", OpenKind::Append);
  app.write("+1");
  app.close();
  EXPECT_EQ(readFile(dir / "o"), "new+1");

  File rec = File::open(dir / "r", OpenKind::RandomAccess);
  EXPECT_EQ(rec.size(), 0);
  // Offsets count from 0 and may lie past the end: two bytes at 4 make the empty file 6 bytes
  // long.
  rec.writeAt(4, "xy");
  EXPECT_EQ(rec.size(), 6);
  EXPECT_EQ(rec.readAt(4, 2), "xy");
  EXPECT_EQ(rec.readAt(5, 3), std::string("y\0\0", 3));  // past the end reads as zeros
  rec.sync();
}

TEST_F(FilesTest, RandomAccessFallsBackToWriteOnlyThenReadOnly) {
  writeFile(dir / "r", "abc");
  // The fault starts at the first open and lasts for two, so the third attempt, read-only, is the
  // one that reaches the file.
  injectFault(FaultPoint::Open, 1, EACCES, 2);  // read-write and write-only refused
  File f = File::open(dir / "r", OpenKind::RandomAccess);
  EXPECT_EQ(f.readAt(0, 3), "abc");
  EXPECT_FALSE(f.writable());
  // A write refused by the read-only open is denied, not a device error.
  EXPECT_EQ(errorOf([&] { f.writeAt(0, "z"); }), err::kPermissionDenied);
  EXPECT_EQ(readFile(dir / "r"), "abc");
}

TEST_F(FilesTest, FailuresCarryTheKitsErrorNumbers) {
  EXPECT_EQ(errorOf([&] { File::open(dir / "missing", OpenKind::Input); }), err::kFileNotFound);
  EXPECT_EQ(errorOf([&] { File::open(dir / "nodir/x", OpenKind::Input); }), err::kPathNotFound);
  EXPECT_EQ(errorOf([&] { File::open(dir / "nodir/x", OpenKind::Output); }), err::kPathNotFound);
  writeFile(dir / "file", "");
  // Here a regular file stands where a directory is needed, which gives the same number as a
  // missing directory.
  EXPECT_EQ(errorOf([&] { File::open(dir / "file/x", OpenKind::Input); }), err::kPathNotFound);
  EXPECT_EQ(errorOf([&] { File::open(dir.path(), OpenKind::Input); }), err::kPathFileAccess);
  // A name of 300 bytes is longer than the 255 that common Linux file systems allow for one
  // component.
  EXPECT_EQ(errorOf([&] { File::open(dir / std::string(300, 'n'), OpenKind::Input); }),
            err::kBadFileName);
  // The directory changed to is a directory too: missing, it is "path not found".
  EXPECT_EQ(errorOf([&] { changeDirectory(dir / "nodir"); }), err::kPathNotFound);
  EXPECT_EQ(errorOf([&] { removeFile(dir / "missing"); }), err::kFileNotFound);
}

TEST(ErrorNumberFor, MapsEveryErrnoOfTheTable) {
  struct Case {
    int e;
    std::int16_t n;
  };
  // The expected numbers are written out instead of using the err constants, so a changed constant
  // shows up here too.
  for (Case c : {Case{ENOTDIR, 76}, {EACCES, 70}, {EPERM, 70}, {EROFS, 70}, {EBUSY, 75},
                 {ETXTBSY, 75}, {EAGAIN, 75}, {EISDIR, 75}, {ELOOP, 75}, {ENOSPC, 61},
                 {EDQUOT, 61}, {EFBIG, 61}, {ENXIO, 75}, {EEXIST, 75}, {EMFILE, 67}, {ENFILE, 67},
                 {ENAMETOOLONG, 64}, {EIO, 57},
                 {EINVAL, 57}, {EXDEV, 57}})
    EXPECT_EQ(errorNumberFor(c.e, "/tmp/x"), c.n) << c.e;
  // ENOENT alone does not tell which part is missing, so the path decides: /tmp exists, hence 53;
  // /no/such/dir does not, hence 76; a bare name has no directory part that could be missing,
  // hence 53.
  EXPECT_EQ(errorNumberFor(ENOENT, "/tmp/x"), 53);
  EXPECT_EQ(errorNumberFor(ENOENT, "/no/such/dir/x"), 76);
  EXPECT_EQ(errorNumberFor(ENOENT, "x"), 53);
}

TEST_F(FilesTest, AMissingDirectoryOnTheWayALinkPointsIsPathNotFound) {
  ::mkdir((dir / "here").c_str(), 0755);
  struct Case {
    const char* link;
    const char* target;
    std::int16_t number;
  };
  // The order matters: via-link points to into-gone, which the first round creates, so it tests a
  // link that leads through another link to a missing directory. Relative targets are resolved
  // from the directory holding the link.
  for (Case c : {Case{"into-gone", "gone/file", err::kPathNotFound},
                 Case{"to-missing-file", "here/file", err::kFileNotFound},
                 Case{"via-link", "into-gone", err::kPathNotFound},
                 Case{"absolute", "/no/such/dir/file", err::kPathNotFound}}) {
    ASSERT_EQ(::symlink(c.target, (dir / c.link).c_str()), 0);
    EXPECT_EQ(errorNumberFor(ENOENT, dir / c.link), c.number) << c.link;
    // The mapping is checked once directly and once through a real open, which must arrive at the
    // same number.
    EXPECT_EQ(errorOf([&] { File::open(dir / c.link, OpenKind::Input); }), c.number) << c.link;
  }
}

// Opened, a FIFO would hold the door for ever and a device could act on the open: nothing
// but a regular file is opened, whatever the kind, and the open never waits.
TEST_F(FilesTest, WhatIsNotARegularFileIsAnAccessErrorAtOnce) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ::mkdir((dir / "directory").c_str(), 0755);
  for (const char* name : {"fifo", "directory"}) {
    for (OpenKind kind : {OpenKind::RandomAccess, OpenKind::Binary, OpenKind::Input, OpenKind::Append})
      EXPECT_EQ(errorOf([&] { File::open(dir / name, kind); }), err::kPathFileAccess) << name;
  }
  EXPECT_EQ(errorOf([&] { File::open("/dev/null", OpenKind::Append); }), err::kPathFileAccess);
  // A new file is made only where nothing but a file or a link was left.
  EXPECT_EQ(errorOf([&] { File::open(dir / "fifo", OpenKind::Output); }), err::kPathFileAccess);
  // The refused open must not have removed the FIFO on its way to making a new file.
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
}

// The temporary of a rewrite is always a new file of the door's own: a link left under
// its name goes without being followed, and what it pointed to stays as it was.
TEST_F(FilesTest, OutputRemovesALeftLinkUnfollowedAndMakesANewPrivateFile) {
  writeFile(dir / "PLAYER.DAT", "records");
  ASSERT_EQ(::symlink((dir / "PLAYER.DAT").c_str(), (dir / "temp").c_str()), 0);
  File f = File::open(dir / "temp", OpenKind::Output);
  f.write("new text");
  f.close();
  EXPECT_EQ(readFile(dir / "PLAYER.DAT"), "records");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "temp"));
  EXPECT_EQ(readFile(dir / "temp"), "new text");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "temp").c_str(), &st), 0);
  // The new file starts readable and writable by its owner alone; wider access comes only with
  // takeModeAndOwnerOf below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Given the mode and group of the file it replaces.
  writeFile(dir / "INFO.1", "old");
  ASSERT_EQ(::chmod((dir / "INFO.1").c_str(), 0640), 0);
  // Giving a file to user 0 and group 100 normally takes root's rights; without them the test
  // stops at this assertion.
  ASSERT_EQ(::chown((dir / "INFO.1").c_str(), 0, 100), 0);
  File g = File::open(dir / "temp", OpenKind::Output);
  g.takeModeAndOwnerOf(dir / "INFO.1");
  g.close();
  ASSERT_EQ(::stat((dir / "temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, 100u);
}

// Another user who may write a shared directory plants a name there: the door's creates and
// appends go through no symbolic link of theirs and no hard link to a file of theirs, while
// a link the sysop made (root's, the door's user's, the directory owner's) still works.
// Reads follow any link.
TEST_F(FilesTest, WritesGoThroughNoLinkOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to another user";
  const uid_t other = 65534;  // nobody
  struct Case {
    const char* label;
    bool symbolic;
    uid_t linkOwner;       // the symbolic link's owner, or the linked file's
    uid_t directoryOwner;  // of the directory the name is in
    bool followed;
  } cases[] = {
      {"another user's symbolic link", true, other, 0, false},
      {"root's symbolic link", true, 0, 0, true},
      {"the directory owner's symbolic link", true, other, other, true},
      {"a hard link to another user's file", false, other, 0, false},
      {"a hard link to a file of the directory's owner", false, other, other, true},
      {"a hard link to the door's user's own file", false, 0, 0, true},
  };
  for (const Case& c : cases) {
    for (OpenKind kind : {OpenKind::Append, OpenKind::RandomAccess}) {
      SCOPED_TRACE(std::string(c.label) + (kind == OpenKind::Append ? ", append" : ", random access"));
      TempDir here;
      const std::filesystem::path shared = here / "shared", victim = here / "victim";
      std::filesystem::create_directory(shared);
      writeFile(victim, "victim\n");
      const std::filesystem::path name = shared / "parwick.dat";
      if (c.symbolic) {
        ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
        ASSERT_EQ(::lchown(name.c_str(), c.linkOwner, c.linkOwner), 0);
      } else {
        ASSERT_EQ(::chown(victim.c_str(), c.linkOwner, c.linkOwner), 0);
        ASSERT_EQ(::link(victim.c_str(), name.c_str()), 0);
      }
      ASSERT_EQ(::chown(shared.c_str(), c.directoryOwner, c.directoryOwner), 0);
      (void)takeRefusedLinks();
      const std::int16_t error = errorOf([&] {
        File f = File::open(name.string(), kind);
        if (kind == OpenKind::Append) f.write("-1\r\n");
        else f.writeAt(0, "X");
      });
      const std::vector<std::string> refused = takeRefusedLinks();
      if (c.followed) {
        EXPECT_EQ(error, 0);
        EXPECT_NE(readFile(victim), "victim\n");
        EXPECT_TRUE(refused.empty());
      } else {
        EXPECT_EQ(error, err::kPermissionDenied);
        EXPECT_EQ(readFile(victim), "victim\n");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0], name.string() + (c.symbolic ? " is a symbolic link of another user (uid 65534): not followed"
                                                          : " is a hard link to a file of another user (uid 65534): "
                                                            "not written through it"));
        // A read still follows it.
        File in = File::open(name.string(), OpenKind::Input);
        std::string line;
        EXPECT_TRUE(in.readLine(line));
        EXPECT_EQ(line, "victim");
      }
    }
  }
}

// A chain is judged link by link: the sysop's link to a name where another user planted one.
TEST_F(FilesTest, EveryLinkOfAChainIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to another user";
  const std::filesystem::path open = dir / "open", victim = dir / "victim";
  std::filesystem::create_directory(open);
  writeFile(victim, "victim\n");
  ASSERT_EQ(::symlink(victim.c_str(), (open / "planted").c_str()), 0);
  ASSERT_EQ(::lchown((open / "planted").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("open/planted", (dir / "TAVRIN.ERR").c_str()), 0);  // root's
  (void)takeRefusedLinks();
  EXPECT_EQ(errorOf([&] { File::open((dir / "TAVRIN.ERR"), OpenKind::Append).write("x"); }),
            err::kPermissionDenied);
  EXPECT_EQ(readFile(victim), "victim\n");
  const std::vector<std::string> refused = takeRefusedLinks();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], (dir / "open/planted") + " is a symbolic link of another user (uid 65534): not followed");
  // Without the planted link the chain leads to a new file, made where the last link points.
  std::filesystem::remove(open / "planted");
  File::open((dir / "TAVRIN.ERR"), OpenKind::Append).write("logged\r\n");
  EXPECT_EQ(readFile(open / "planted"), "logged\r\n");
}

// Under a real file-size limit (a child of its own, SIGXFSZ ignored as the door does), an
// append that goes out in part is cut back off; a record write takes its old bytes back.
TEST_F(FilesTest, WhatDoesNotGoOutWholeUnderASizeLimitLeavesTheFileAsItWas) {
  writeFile(dir / "log", "0123456789");
  writeFile(dir / "records", std::string(20, 'o'));
  // A size limit holds for a whole process, so only a child takes it on, leaving the test run
  // itself unrestricted.
  const pid_t child = ::fork();
  // The child's checks would not reach the parent's results, so it reports through its exit
  // status. It leaves by _exit, which skips destructors and the rest of the test run. Without
  // ignoring SIGXFSZ, the signal would kill it before any error number could be seen.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{24, 24};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    File log = File::open(dir / "log", OpenKind::Append);
    // The log holds 10 bytes and the text has 19, which would make 29. With the limit at 24, 14
    // bytes can go out before the write is refused, and those must be removed again.
    const bool appendFull = errorOf([&] { log.write("abcdefghijklmnopq\r\n"); }) == err::kDiskFull;
    File records = File::open(dir / "records", OpenKind::RandomAccess);
    // Writing 20 bytes at offset 10 would end at 30. The part that fits overwrites ten old bytes
    // and adds four, so undoing it means restoring both the contents and the length of 20.
    const bool recordFull = errorOf([&] { records.writeAt(10, std::string(20, 'n')); }) == err::kDiskFull;
    ::_exit(appendFull && recordFull ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no error 61 for a write past the limit";
  EXPECT_EQ(readFile(dir / "log"), "0123456789");
  EXPECT_EQ(readFile(dir / "records"), std::string(20, 'o'));
}

TEST_F(FilesTest, InjectedFaultsHitTheNthCallForTheirCount) {
  writeFile(dir / "f", "line\r\n");
  // Counting starts at the next open: the first passes, the second and third fail with EBUSY, and
  // the fourth passes again.
  injectFault(FaultPoint::Open, 2, EBUSY, 2);
  EXPECT_EQ(errorOf([&] { File::open(dir / "f", OpenKind::Input); }), 0);
  EXPECT_EQ(errorOf([&] { File::open(dir / "f", OpenKind::Input); }), err::kPathFileAccess);
  EXPECT_EQ(errorOf([&] { File::open(dir / "f", OpenKind::Input); }), err::kPathFileAccess);
  EXPECT_EQ(errorOf([&] { File::open(dir / "f", OpenKind::Input); }), 0);

  File out = File::open(dir / "g", OpenKind::Append);
  injectFault(FaultPoint::Write, 1, ENOSPC);
  EXPECT_EQ(errorOf([&] { out.write("x"); }), err::kDiskFull);
  injectFault(FaultPoint::Sync, 1, EIO);
  EXPECT_EQ(errorOf([&] { out.sync(); }), err::kDeviceIo);
  // The refused rename leaves g under its old name, so the removal below has a real file to fail
  // on.
  injectFault(FaultPoint::Rename, 1, EACCES);
  EXPECT_EQ(errorOf([&] { renameFile(dir / "g", dir / "h"); }), err::kPermissionDenied);
  injectFault(FaultPoint::Remove, 1, EBUSY);
  EXPECT_EQ(errorOf([&] { removeFile(dir / "g"); }), err::kPathFileAccess);
  injectFault(FaultPoint::ChangeDirectory, 1, EACCES);
  EXPECT_EQ(errorOf([&] { changeDirectory(dir.path()); }), err::kPermissionDenied);
  File in = File::open(dir / "f", OpenKind::Input);
  injectFault(FaultPoint::Read, 1, EIO);
  std::string line;
  EXPECT_EQ(errorOf([&] { in.readLine(line); }), err::kDeviceIo);
}

TEST_F(FilesTest, RenameReplacesTheTargetAtomically) {
  writeFile(dir / "new", "fresh");
  writeFile(dir / "INFO.1", "stale");
  renameFile(dir / "new", dir / "info.1");  // replaces the existing case variant
  // Takes the path of the file, not of its directory. The check is that it does not throw; whether
  // the rename would survive a power loss cannot be seen here.
  syncDirectoryOf(dir / "INFO.1");
  EXPECT_EQ(readFile(dir / "INFO.1"), "fresh");
  EXPECT_FALSE(test::pathExists(dir / "new"));
}

TEST_F(FilesTest, WorkingDirectoryFollowsChangeDirectory) {
  // The working directory belongs to the whole process, so this must stand before the change, or
  // later tests would start from this test's directory.
  test::KeepWorkingDirectory keep;
  changeDirectory(dir.path());
  char real[4096];
  // The system reports the working directory with links resolved, so the expected path is resolved
  // too, in case the temporary directory is reached through a link.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(workingDirectory(), real);
}

}  // namespace
}  // namespace tavrin
