/*
 * Tests recordFileAccess, which does one numbered operation per call on a file of fixed-length
 * records, here a 21-byte key followed by 215 bytes of data. The number, key and data go in and
 * come back through the same variables, and the return value is a status. A table runs the
 * operations against files that are missing, empty, cut off or whole, checking status, number, key
 * and file size. Further tests look at the bytes read and written, at how keys are compared and at
 * record numbers below 1. The file is opened and closed within the call, so the variables are what
 * carries a position from one call to the next.
 */
#include "tavrin/record_file.h"

#include <gtest/gtest.h>

#include "support/host_files.h"

namespace tavrin {
namespace {

using test::HostFixture;

// Blank-padded to the full key length, since a search with a shorter key finds nothing: "K1" alone
// misses a stored K1.
std::string keyOf(int n) { return fixedWidth("K" + std::to_string(n), 21); }
std::string dataOf(int n) { return fixedWidth("D" + std::to_string(n), 215); }
std::string recordOf(int n) { return keyOf(n) + dataOf(n); }

enum class Start { Missing, Empty, Half, OneAndAHalf, Two };

// A missing and an empty file both give an empty string here; the test tells them apart by not
// creating the file for the first.
std::string contents(Start start) {
  switch (start) {
    case Start::Missing:
    case Start::Empty: return "";
    // 118 bytes are exactly half of 236. The record count rounds halves to the even number, so 0.5
    // records count as 0, while the 354 bytes of the next case, 1.5 records, count as 2.
    case Start::Half: return recordOf(1).substr(0, 118);
    case Start::OneAndAHalf: return recordOf(1) + recordOf(2).substr(0, 118);
    case Start::Two: return recordOf(1) + recordOf(2);
  }
  // Reached for no listed value, but a function returning a string must not run off its end.
  return "";
}

struct Case {
  const char* name;
  Start start;
  std::int16_t op;
  std::int16_t numberIn;
  std::string keyIn;
  std::int16_t status;
  std::int16_t numberOut;
  std::string keyOut = "";     // checked when not empty
  long sizeAfter = -2;         // -1 missing, -2 unchanged
};

// Status 30 is success, 31 a key not found, 32 a number without a record, 33 a first, last, next
// or previous on a file with no records, and 34 a missing file. Op 3 needs care: it answers 30
// even when the key is not found and nothing is written, and just the number, one past the count,
// tells the difference. A failed search also leaves that number, 3 for a file of two. After 33 the
// number is 1 for first and next, 0 for last and previous.
std::vector<Case> cases() {
  std::vector<Case> c{
      {"open on missing creates", Start::Missing, 0, 5, "", 0, 5, "", 0},
      {"append on missing", Start::Missing, 1, 9, keyOf(7), 30, 1, "", 236},
      {"update on missing", Start::Missing, 2, 1, keyOf(7), 30, 1, "", 236},
      {"update by key on missing", Start::Missing, 3, 9, keyOf(7), 30, 1, "", 0},
      {"read on empty", Start::Empty, 4, 1, "", 32, 1},
      {"find on empty", Start::Empty, 5, 4, keyOf(1), 31, 1},
      {"find-next on empty", Start::Empty, 7, 4, keyOf(1), 31, 1},
      {"find-previous on empty", Start::Empty, 9, 4, keyOf(1), 31, 1},
      {"next on empty", Start::Empty, 6, 0, "", 33, 1},
      {"previous on empty", Start::Empty, 8, 1, "", 33, 0},
      {"first on empty", Start::Empty, 10, 7, "", 33, 1},
      {"last on empty", Start::Empty, 11, 7, "", 33, 0},
      {"nothing on empty", Start::Empty, 12, 7, "", 12, 7},
      {"half a record counts as none", Start::Half, 4, 1, "", 32, 1},
      {"append over half a record", Start::Half, 1, 0, keyOf(9), 30, 1, "", 236},
      {"first on half a record", Start::Half, 10, 0, "", 33, 1},
      {"one and a half count as two", Start::OneAndAHalf, 11, 0, "", 30, 2, keyOf(2)},
      {"read the half record", Start::OneAndAHalf, 4, 2, "", 30, 2, keyOf(2)},
      {"read beyond one and a half", Start::OneAndAHalf, 4, 3, "", 32, 3},
      {"read record 2", Start::Two, 4, 2, "", 30, 2, keyOf(2)},
      {"read record 3 of 2", Start::Two, 4, 3, "", 32, 3},
      {"find ignores case of a-z", Start::Two, 5, 0, fixedWidth("k2", 21), 30, 2, fixedWidth("k2", 21)},
      {"find misses", Start::Two, 5, 0, keyOf(5), 31, 3},
      {"find needs the full key length", Start::Two, 5, 0, "K1", 31, 3},
      {"next from 1", Start::Two, 6, 1, "", 30, 2, keyOf(2)},
      {"next from the last", Start::Two, 6, 2, "", 32, 2},
      {"previous from 2", Start::Two, 8, 2, "", 30, 1, keyOf(1)},
      {"previous from 1", Start::Two, 8, 1, "", 32, 1},
      {"find then next", Start::Two, 7, 0, keyOf(1), 30, 2, keyOf(2)},
      {"find the last then next", Start::Two, 7, 0, keyOf(2), 32, 2},
      {"find then previous", Start::Two, 9, 0, keyOf(2), 30, 1, keyOf(1)},
      {"find the first then previous", Start::Two, 9, 0, keyOf(1), 32, 1},
      {"first", Start::Two, 10, 9, "", 30, 1, keyOf(1)},
      {"last", Start::Two, 11, 0, "", 30, 2, keyOf(2)},
      {"append", Start::Two, 1, 0, keyOf(3), 30, 3, "", 708},
      {"update by key found", Start::Two, 3, 0, fixedWidth("k2", 21), 30, 2},
      {"update by key not found writes nothing", Start::Two, 3, 0, keyOf(8), 30, 3},
      {"nothing", Start::Two, 12, 4, "", 12, 4},
      {"open only", Start::Two, 0, 4, "", 0, 4},
  };
  // Ops 0 to 3 create a missing file, these do not. Op 12 gives 34 here as well, although on an
  // existing file it does nothing and returns 12.
  for (std::int16_t op = 4; op <= 12; ++op)
    c.push_back({"missing file", Start::Missing, op, 1, keyOf(1), 34, 1, "", -1});
  return c;
}

TEST(RecordFileAccess, EveryOpOnEveryKindOfFile) {
  for (const Case& c : cases()) {
    // A new directory and session for each case, so that no file or open handle carries over.
    HostFixture h;
    const std::string path = h.dir / "R.DAT";
    if (c.start != Start::Missing) h.put("R.DAT", contents(c.start));
    std::int16_t number = c.numberIn;
    std::string key = c.keyIn, data;
    // The number, key and data variables are overwritten by the call, which is why they are copies
    // and not the table's own values.
    std::int16_t status = recordFileAccess(h.s, c.op, number, 215, 21, key, data, path);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(number, c.numberOut);
    if (!c.keyOut.empty()) {
      EXPECT_EQ(key, c.keyOut);
    }
    if (c.sizeAfter == -1) {
      EXPECT_FALSE(h.has("R.DAT"));
    } else {
      // With -2 the size must be what was laid down, so a read that added to or cut the file would
      // be caught.
      long expected = c.sizeAfter == -2 ? static_cast<long>(contents(c.start).size()) : c.sizeAfter;
      EXPECT_TRUE(h.has("R.DAT"));
      EXPECT_EQ(static_cast<long>(h.file("R.DAT").size()), expected);
    }
    EXPECT_EQ(h.s.files.openCount(), 0u);
  }
}

TEST(RecordFileAccess, ReadsAndWritesWholePartsCutAndPadded) {
  HostFixture h;
  const std::string path = h.dir / "R.DAT";
  h.put("R.DAT", contents(Start::Two));
  std::int16_t number = 2;
  std::string key, data;
  EXPECT_EQ(recordFileAccess(h.s, 4, number, 215, 21, key, data, path), 30);
  EXPECT_EQ(key, keyOf(2));
  EXPECT_EQ(data, dataOf(2));

  // The half record of a 354-byte file reads as what is there, the rest as zero bytes.
  h.put("R.DAT", contents(Start::OneAndAHalf));
  EXPECT_EQ(recordFileAccess(h.s, 4, number, 215, 21, key, data, path), 30);
  // The 118 bytes there cover the whole key and 97 bytes of data, so just the data is filled up
  // with zeros. The file itself is not lengthened by the read.
  EXPECT_EQ(key + data, recordOf(2).substr(0, 118) + std::string(118, '\0'));

  h.put("R.DAT", contents(Start::Two));
  key = "NEW";
  data = std::string(300, 'x');
  number = 1;
  // The key is padded with blanks from 3 to 21 and the data cut from 300 to 215. Without the cut,
  // 85 bytes would run into record 2, which the comparison includes.
  EXPECT_EQ(recordFileAccess(h.s, 2, number, 215, 21, key, data, path), 30);
  EXPECT_EQ(h.file("R.DAT"), fixedWidth("NEW", 21) + std::string(215, 'x') + recordOf(2));

  // Update by key writes over the match only.
  key = fixedWidth("new", 21);
  data = "changed";
  EXPECT_EQ(recordFileAccess(h.s, 3, number, 215, 21, key, data, path), 30);
  EXPECT_EQ(number, 1);
  // The match ignored case, but the key is written too, so the stored capitals give way to the
  // caller's "new".
  EXPECT_EQ(h.file("R.DAT"), fixedWidth("new", 21) + fixedWidth("changed", 215) + recordOf(2));
}

TEST(RecordFileAccess, KeyCompareFoldsOnlyAToZ) {
  HostFixture h;
  const std::string path = h.dir / "R.DAT";
  // 0x84 and 0x8E are a-umlaut and A-umlaut in code page 437: not the same key.
  h.put("R.DAT", fixedWidth("\x84rik", 21) + dataOf(1) + fixedWidth("Zed", 21) + dataOf(2));
  std::int16_t number = 0;
  std::string key = fixedWidth("\x8ERIK", 21), data;
  EXPECT_EQ(recordFileAccess(h.s, 5, number, 215, 21, key, data, path), 31);
  key = fixedWidth("\x84RIK", 21);
  EXPECT_EQ(recordFileAccess(h.s, 5, number, 215, 21, key, data, path), 30);
  EXPECT_EQ(number, 1);
  // Both letter cases differ from the stored "Zed" here, so the folding has to apply to the two
  // sides alike and not just to the search key.
  key = fixedWidth("zED", 21);
  EXPECT_EQ(recordFileAccess(h.s, 5, number, 215, 21, key, data, path), 30);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(data, dataOf(2));
}

// Ops 2 and 4 use the caller's number directly, and number 0 would mean an offset of -236. The
// call ends the session with error 63 where a number too high for a read just gives status 32.
TEST(RecordFileAccess, ARecordNumberBelowOneEndsTheRun) {
  for (std::int16_t op : {2, 4}) {
    for (std::int16_t bad : {0, -3}) {
      HostFixture h;
      const std::string path = h.dir / "R.DAT";
      h.put("R.DAT", contents(Start::Two));
      std::int16_t number = bad;
      std::string key = keyOf(1), data = dataOf(1);
      EXPECT_TRUE(h.ends([&] { recordFileAccess(h.s, op, number, 215, 21, key, data, path); }));
      EXPECT_EQ(h.errorLog(), h.logLine("Program error #63, Terminating..."));
      // The update must be refused before it writes anything, so the file is compared whole.
      EXPECT_EQ(h.file("R.DAT"), contents(Start::Two));
    }
  }
}

}  // namespace
}  // namespace tavrin
