// The visit file's step: a look and an append under one lock, read as the file system
// holds it, judged by the file when a write is answered with an error, a torn tail cut.
#include "tavrin/locked_text_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "tavrin/errors.h"

namespace tavrin {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

class LockedTextFileTest : public ::testing::Test {
 protected:
  void TearDown() override { clearFaults(); }
  TempDir dir;
  std::string path() { return dir.path() + "/visits"; }
};

std::vector<std::string> linesOf(LockedTextFile& f) {
  std::vector<std::string> lines;
  std::string line;
  while (f.readLine(line)) lines.push_back(line);
  return lines;
}

TEST_F(LockedTextFileTest, ASecondOpenWaitsForTheLockAndIsRefusedWhenItIsNotLetGo) {
  LockedTextFile first = LockedTextFile::open(path(), 100);
  try {
    LockedTextFile::open(path(), 50);
    FAIL() << "the lock was had twice";
  } catch (const KitError& e) {
    EXPECT_EQ(e.number, err::kPermissionDenied);
  }
  first.close();
  LockedTextFile again = LockedTextFile::open(path(), 50);
  again.append("7\r\n");
  EXPECT_EQ(readFile(path()), "7\r\n");
}

TEST_F(LockedTextFileTest, ReadsWhatWasAppendedAndAppendsAtTheEnd) {
  writeFile(path(), "-1\r\n3\n");
  LockedTextFile f = LockedTextFile::open(path());
  f.append("-1\r\n");
  EXPECT_EQ(linesOf(f), (std::vector<std::string>{"-1", "3", "-1"}));
  EXPECT_EQ(readFile(path()), "-1\r\n3\n-1\r\n");
}

// What a power cut leaves: NUL bytes where an entry's digits should be, and half a line a
// writer never finished. The NULs are cut before the next entry, and an entry never joins
// half a line.
TEST_F(LockedTextFileTest, ATornTailIsCutAndHalfALineIsEndedFirst) {
  struct Case {
    std::string before, lines, after;
    std::int64_t torn;
  };
  for (const Case& c : {Case{"-1\r\n" + std::string(5, '\0'), "-1|", "-1\r\n9\r\n", 5},
                        Case{std::string(70000, '\0'), "", "9\r\n", 70000},
                        Case{"-1\r\n12", "-1|12|", "-1\r\n12\r\n9\r\n", 0},
                        Case{std::string("-1\r\n\0\0-1\r\n", 10), "-1|-1|", std::string("-1\r\n\0\0-1\r\n9\r\n", 13), 0}}) {
    writeFile(path(), c.before);
    LockedTextFile f = LockedTextFile::open(path());
    EXPECT_EQ(f.tornBytes(), c.torn);
    std::string joined;
    for (const auto& l : linesOf(f)) joined += l + "|";
    EXPECT_EQ(joined, c.lines);
    f.append("9\r\n");
    f.close();
    EXPECT_EQ(readFile(path()), c.after);
  }
}

// A write answered with an error: when it was carried out it stands, once; when it was
// not, the file is as it was and the error goes on.
TEST_F(LockedTextFileTest, AnAnsweredWriteIsJudgedByTheFile) {
  struct Case {
    int err;
    bool carriedOut;
    std::int16_t thrown;  // 0: the append stands
    std::string after;
  };
  for (const Case& c : {Case{EINTR, true, 0, "-1\r\n7\r\n"}, Case{EIO, true, 0, "-1\r\n7\r\n"},
                        Case{EINTR, false, 0, "-1\r\n7\r\n"}, Case{EIO, false, err::kDeviceIo, "-1\r\n"},
                        Case{ENOSPC, false, err::kDiskFull, "-1\r\n"}}) {
    SCOPED_TRACE(std::to_string(c.err) + (c.carriedOut ? " carried out" : ""));
    writeFile(path(), "-1\r\n");
    LockedTextFile f = LockedTextFile::open(path());
    injectFault(FaultPoint::Write, 1, c.err, 1, c.carriedOut);
    std::int16_t thrown = 0;
    try {
      f.append("7\r\n");
    } catch (const KitError& e) {
      thrown = e.number;
    }
    clearFaults();
    f.close();
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(readFile(path()), c.after);
  }
}

// An entry not known to be on the disk is taken back.
TEST_F(LockedTextFileTest, AnAppendWhoseSyncFailsIsTakenBack) {
  writeFile(path(), "-1\r\n");
  LockedTextFile f = LockedTextFile::open(path());
  injectFault(FaultPoint::Sync, 1, EIO);
  EXPECT_THROW(f.append("7\r\n"), KitError);
  f.close();
  EXPECT_EQ(readFile(path()), "-1\r\n");
}

// A network file system's client: ESTALE for a name that led to a replaced file, ENOENT
// on a read after a good open. The name is opened again; a file written is not.
TEST_F(LockedTextFileTest, StaleHandlesAreOpenedAgainByName) {
  writeFile(path(), "one\r\ntwo\r\n");
  injectFault(FaultPoint::Open, 1, ESTALE, 3);
  File opened = File::open(path(), OpenKind::Input);
  std::string line;
  ASSERT_TRUE(opened.readLine(line));
  EXPECT_EQ(line, "one");
  opened.close();
  for (const int e : {ENOENT, ESTALE}) {
    File in = File::open(path(), OpenKind::Input);
    injectFault(FaultPoint::Read, 1, e);
    ASSERT_TRUE(in.readLine(line));
    EXPECT_EQ(line, "one");
    ASSERT_TRUE(in.readLine(line));
    EXPECT_EQ(line, "two");
  }
  // Without end: the stale name is given up.
  injectFault(FaultPoint::Open, 1, ESTALE, 100);
  EXPECT_THROW(File::open(path(), OpenKind::Input), KitError);
  clearFaults();
  File records = File::open(path(), OpenKind::RandomAccess);
  injectFault(FaultPoint::Read, 1, ENOENT);
  EXPECT_THROW(records.readAt(0, 3), KitError);
}

}  // namespace
}  // namespace tavrin
