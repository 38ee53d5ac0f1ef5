/*
 * Checks the 236-byte player record at three levels: the encoding of its fields, loads and saves
 * in a PLAYER.DAT laid out by a fixture, and the merge that a save makes with what is on disk. In
 * playerRecordIo mode 2 loads by number, mode 3 loads by name and mode 1 saves the session's
 * record at playerRecordNumber, which the tests set before saving. A load also fixes the state
 * that later changes are measured against. Failures that end the session are caught by ends and
 * then checked through the error log.
 */
#include "tavrin/player_record.h"
#include "platform/files.h"
#include "kit/output/output_room.h"
#include "kit/session/exit_room.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <random>

#include "tavrin/errors.h"
#include "support/host_files.h"

namespace tavrin {
namespace {

using test::HostFixture;

// A record whose every byte is the one a save writes: texts with a length byte that
// leaves out trailing blanks and blanks after it, numbers of every sign.
std::string canonicalRecord(std::uint32_t seed) {
  // The generator is seeded, so the same seed gives the same record again and a test can call this
  // twice to get its expected bytes. Random bytes suit the number fields, where each bit pattern
  // is a value; the texts are then written over them.
  std::mt19937 gen(seed);
  std::string r(236, '\0');
  for (char& c : r) c = static_cast<char>(gen() & 0xFF);
  // The offset is that of the length byte, and the text follows it. "Trailing   " at 182 stores
  // length 8 and then 25 bytes filled up with blanks, which is the form a save would give it.
  auto text = [&](int offset, int width, const std::string& value) {
    r[static_cast<std::size_t>(offset)] = static_cast<char>(trimRight(value).size());
    r.replace(static_cast<std::size_t>(offset + 1), static_cast<std::size_t>(width), fixedWidth(value, static_cast<std::size_t>(width)));
  };
  text(0, 20, "Sir Parwick");
  text(21, 50, std::string(50, 'L'));           // full width
  text(82, 20, "");                              // length 0
  text(131, 20, "  lead blanks kept");
  text(173, 5, "ab\x01 c");
  text(182, 25, "Trailing   ");
  return r;
}

// The values differ in sign and size and touch the limits of their types, so a field that is
// swapped, shifted or cut to fewer bytes is likely to change the encoded result.
PlayerRecord everyField() {
  PlayerRecord r;
  r.name = fixedWidth("Lady Mab", 20);
  r.longName = fixedWidth("`2Lady `4Mab of the Hollow", 50);
  r.statHp = -1; r.i16At74 = -32768; r.i16At76 = 32767; r.statMh = 300; r.stTableIndex = 15;
  r.textAt83 = fixedWidth("t83", 20);
  r.i16At103 = 1; r.i16At105 = -2; r.i16At107 = 3;
  // The smallest 32-bit number is written as a subtraction because 2147483648 does not fit an int,
  // and the minus sign would be applied only afterwards.
  r.statGo = -2147483647 - 1; r.i32At113 = 2147483647;
  r.statDe = 4; r.statSt = 5; r.statCh = -6; r.i16At123 = 7; r.i16At125 = 8; r.level = 12;
  r.i16At129 = 9; r.textAt132 = std::string(20, 'Z'); r.deTableIndex = 14;
  r.u8At154 = 0; r.u8At155 = 255; r.statGe = 10; r.statXp = -123456789;
  r.u8At162 = 1; r.u8At163 = 254; r.i16At164 = 11; r.i16At166 = 12; r.i16At168 = 13;
  r.u8At170 = 128; r.i16At171 = 14; r.textAt174 = "12345"; r.u8At179 = 127; r.statHs = 1;
  r.textAt183 = fixedWidth("x", 25); r.i16At208 = 15; r.i16At210 = 16; r.i16At212 = 17;
  r.u8At214 = 2; r.u8At215 = 3; r.u8At216 = 4; r.u8At217 = 5; r.u8At218 = 6; r.u8At219 = 7;
  r.u8At220 = 8; r.i16At221 = -18; r.i32At223 = 19; r.i16At227 = 20; r.i16At229 = -21;
  r.u8At231 = 9; r.u8At232 = 10; r.u8At233 = 11; r.u8At234 = 12; r.u8At235 = 255;
  return r;
}

TEST(PlayerRecord, EveryFieldSitsAtItsOffset) {
  PlayerRecord r = everyField();
  // The key is the first 21 bytes, the name's length byte and its 20 characters; the data part is
  // the other 215. Offsets below count from the start of the key, so a position in the data part
  // alone is 21 less.
  std::string bytes = encodePlayerKey(r) + encodePlayerData(r);
  ASSERT_EQ(bytes.size(), 236u);
  auto at = [&](int offset, int size) { return bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)); };
  EXPECT_EQ(at(0, 21), "\x08Lady Mab" + std::string(12, ' '));
  // 26 is the length of the long name with its backtick codes counted and its padding left out.
  EXPECT_EQ(at(21, 1), "\x1a");
  EXPECT_EQ(at(72, 2), "\xff\xff");
  // Numbers are stored low byte first, so -32768 is 00 80. The length is given because the literal
  // starts with a NUL, which would otherwise end it.
  EXPECT_EQ(at(74, 2), std::string("\x00\x80", 2));
  EXPECT_EQ(at(76, 2), "\xff\x7f");
  EXPECT_EQ(at(82, 4), "\x03t83");
  EXPECT_EQ(at(109, 4), std::string("\x00\x00\x00\x80", 4));
  EXPECT_EQ(at(113, 4), "\xff\xff\xff\x7f");
  EXPECT_EQ(at(121, 2), "\xfa\xff");
  EXPECT_EQ(at(127, 2), std::string("\x0c\x00", 2));
  EXPECT_EQ(at(131, 21), "\x14" + std::string(20, 'Z'));
  EXPECT_EQ(at(154, 2), std::string("\x00\xff", 2));
  EXPECT_EQ(at(158, 4), "\xeb\x32\xa4\xf8");  // -123456789
  // The literal is split because a \x escape swallows all hex digits that follow, and "12345"
  // would become part of it.
  EXPECT_EQ(at(173, 6), "\x05" "12345");
  EXPECT_EQ(at(180, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(at(182, 2), "\x01x");
  EXPECT_EQ(at(216, 4), "\x04\x05\x06\x07");
  EXPECT_EQ(at(221, 2), "\xee\xff");
  EXPECT_EQ(at(235, 1), "\xff");
  EXPECT_EQ(decodePlayerRecord(at(0, 21), bytes.substr(21)), r);
}

TEST(PlayerRecord, TextFieldsFollowTheirLengthByte) {
  std::string bytes = canonicalRecord(1);
  // Length 255 takes the full width; length 3 takes three bytes and blanks the rest.
  bytes[0] = '\xff';
  // Only the length changes; fifty L's are still in the field, and the load must ignore 47 of
  // them.
  bytes[21] = 3;
  PlayerRecord r = decodePlayerRecord(bytes.substr(0, 21), bytes.substr(21));
  EXPECT_EQ(r.name, fixedWidth("Sir Parwick", 20));
  EXPECT_EQ(r.longName, fixedWidth("LLL", 50));
  EXPECT_EQ(r.textAt83, std::string(20, ' '));
  EXPECT_EQ(r.textAt132, fixedWidth("  lead blanks kept", 20));
  // Saved back: length bytes without trailing blanks, blanks after the used length.
  std::string saved = encodePlayerKey(r) + encodePlayerData(r);
  std::string expected = canonicalRecord(1);
  // The 51 bytes are the length byte, three L's and 47 blanks. The name needs no change here: its
  // length of 255 is saved as 11 again, as in the untouched record.
  expected.replace(21, 51, "\x03LLL" + std::string(47, ' '));
  EXPECT_EQ(saved, expected);
}

TEST(PlayerRecord, AnEmptyDataPartIsAnIllegalFunctionCall) {
  try {
    decodePlayerRecord(canonicalRecord(2).substr(0, 21), "");
    FAIL();
  } catch (const KitError& e) {
    // Error 5 is also the number the log shows when a load asks for a record beyond the end of the
    // file.
    EXPECT_EQ(e.number, 5);
  }
}

struct PlayerFile : HostFixture {
  // Record n is built from seed n, so the records share their texts but differ in their number
  // fields. Zero records lays an empty file, which is not the same case as having no file.
  void lay(int records) {
    std::string all;
    for (int n = 1; n <= records; ++n) all += canonicalRecord(static_cast<std::uint32_t>(n));
    put("PLAYER.DAT", all);
  }
};

TEST(PlayerRecordIo, LoadsAndSavesBackByteIdenticalTouchingOnlyItsOwnRecord) {
  PlayerFile h;
  h.lay(3);
  const std::string before = h.file("PLAYER.DAT");
  playerRecordIo(h.s, 2, "", 2);
  EXPECT_EQ(h.s.record.name, fixedWidth("Sir Parwick", 20));
  h.s.playerRecordNumber = 2;
  // The name and number passed to a save are ignored: the place comes from playerRecordNumber, so
  // 99 does no harm. Saving an unchanged record must leave each byte as it was.
  playerRecordIo(h.s, 1, "ignored", 99);
  EXPECT_EQ(h.file("PLAYER.DAT"), before);

  h.s.record.statXp = -5;
  h.s.record.longName = fixedWidth("Changed   ", 50);
  playerRecordIo(h.s, 1, "", 0);
  std::string after = h.file("PLAYER.DAT");
  ASSERT_EQ(after.size(), before.size());
  // Record 2 fills bytes 236 to 471, so these two checks cover records 1 and 3 on either side of
  // it.
  EXPECT_EQ(after.substr(0, 236), before.substr(0, 236));
  EXPECT_EQ(after.substr(472), before.substr(472));
  // The blanks at the end of the new name are not counted, which gives length 7. The literal is
  // split because C is a hex digit.
  EXPECT_EQ(after.substr(236 + 21, 8), "\x07" "Changed");
  EXPECT_EQ(after.substr(236 + 158, 4), "\xfb\xff\xff\xff");
}

TEST(PlayerRecordIo, TheLastRecordNumberThereIsReachesPast32MegabytesOfRecords) {
  PlayerFile h;
  // A sparse file of 32767 records: the offset (32766 x 236) is far past 16 bits.
  const std::int64_t last = std::int64_t{32766} * 236;
  h.put("PLAYER.DAT", "");
  // Growing the empty file fills it with zeros up to the place of record 32767, so only that one
  // record has to be written.
  ASSERT_EQ(::truncate((h.dir / "PLAYER.DAT").c_str(), last), 0);
  {
    File f = File::open(h.dir / "PLAYER.DAT", OpenKind::RandomAccess);
    f.writeAt(last, canonicalRecord(32767));
  }
  playerRecordIo(h.s, 2, "", 32767);
  EXPECT_EQ(h.s.record.name, fixedWidth("Sir Parwick", 20));
  h.s.playerRecordNumber = 32767;
  h.s.record.statXp = -5;
  playerRecordIo(h.s, 1, "", 0);
  File f = File::open(h.dir / "PLAYER.DAT", OpenKind::Input);
  EXPECT_EQ(f.size(), last + 236);
  EXPECT_EQ(f.readAt(last + 158, 4), "\xfb\xff\xff\xff");
  // The first record must still be zeros; a save whose offset had wrapped or been cut short could
  // have landed near the start.
  EXPECT_EQ(f.readAt(0, 236), std::string(236, '\0'));
}

TEST(PlayerRecordIo, LoadByNameMatchesOnlyAFullPaddedName) {
  PlayerFile h;
  h.lay(2);
  playerRecordIo(h.s, 3, fixedWidth("SIR PARWICK", 20), 0);  // keys compare ignoring case
  // The name in the session is the key as it was asked for, in capitals, not the spelling stored
  // in the file.
  EXPECT_EQ(h.s.record.name, fixedWidth("SIR PARWICK", 20));
  // Without padding the key is 11 bytes against 20 stored ones, so it matches nothing and the
  // session ends.
  EXPECT_TRUE(h.ends([&] { playerRecordIo(h.s, 3, "Sir Parwick", 0); }));
  EXPECT_EQ(h.errorLog(), h.logLine("Program error #5, Terminating..."));
}

TEST(PlayerRecordIo, ModesZeroAndBelowDoNothing) {
  PlayerFile h;
  playerRecordIo(h.s, 0, "", 1);
  playerRecordIo(h.s, -1, "", 1);
  EXPECT_FALSE(h.has("PLAYER.DAT"));
}

TEST(PlayerRecordIo, LoadingWhatIsNotThereEndsWithErrorFiveAndSavesNothing) {
  struct Case {
    int records;
    std::int16_t number;
    std::string message;
  };
  // A count of -1 lays no file at all, and 0 lays an empty one. A number past the end gives error
  // 5, but record number 0 is itself invalid and gives 63.
  for (const Case& c : {Case{2, 3, "Program error #5, Terminating..."},
                        Case{0, 1, "Program error #5, Terminating..."},
                        Case{-1, 1, "Program error #5, Terminating..."},
                        Case{2, 0, "Program error #63, Terminating..."}}) {
    PlayerFile h;
    if (c.records >= 0) h.lay(c.records);
    std::string before = c.records >= 0 ? h.file("PLAYER.DAT") : "";
    // With the number set, a save made while the session ends would have a place to write to, and
    // the comparison with the earlier bytes would show it.
    h.s.playerRecordNumber = c.number;
    EXPECT_TRUE(h.ends([&] { playerRecordIo(h.s, 2, "", c.number); }));
    EXPECT_EQ(h.errorLog(), h.logLine(c.message));
    if (c.records >= 0) {
      EXPECT_EQ(h.file("PLAYER.DAT"), before);
    } else {
      // A load that fails must not leave a new, empty file behind.
      EXPECT_FALSE(h.has("PLAYER.DAT"));
    }
  }
}

TEST(PlayerRecordIo, AFileThatIsNotAMultipleOfTheRecordLengthStillLoads) {
  PlayerFile h;
  h.lay(2);
  std::string bytes = h.file("PLAYER.DAT");
  h.put("PLAYER.DAT", bytes + std::string(100, 'J'));  // 572 bytes: 2.42 records, counts 2
  playerRecordIo(h.s, 2, "", 2);
  EXPECT_EQ(h.s.record.name, fixedWidth("Sir Parwick", 20));
  // The 100 bytes after record 2 are not a whole record, so asking for record 3 fails as it would
  // at a clean end of file.
  EXPECT_TRUE(h.ends([&] { playerRecordIo(h.s, 2, "", 3); }));
  EXPECT_EQ(h.errorLog(), h.logLine("Program error #5, Terminating..."));
}

TEST(PlayerRecordIo, AReadFailingAfterAGoodOpenIsFatalAndSavesNothing) {
  PlayerFile h;
  h.lay(2);
  const std::string before = h.file("PLAYER.DAT");
  injectFault(FaultPoint::Read, 1, EIO);
  EXPECT_TRUE(h.ends([&] { playerRecordIo(h.s, 2, "", 1); }));
  EXPECT_EQ(h.errorLog(), h.logLine("Program error #57, Terminating..."));
  EXPECT_EQ(h.file("PLAYER.DAT"), before);
}

// Kind 1 falls back to read-only access, which is enough to load. A save through such an
// open is a refusal (70), waited for and tried again like a file held away, never a
// device error that gives the write-back up at once.
TEST(PlayerRecordIo, ASaveThatGetsOnlyReadAccessIsWaitedForAndTriedAgain) {
  PlayerFile h;
  h.lay(2);
  playerRecordIo(h.s, 2, "", 2);
  h.s.playerRecordNumber = 2;
  h.s.record.statXp = -5;
  injectFault(FaultPoint::Open, 1, EACCES, 2);  // read-write and write-only refused, once
  playerRecordIo(h.s, 1, "", 0);
  // The message on row 25 proves that the first try was refused. The second try succeeds, after
  // which the retry count is back at 0 and no error log has been written.
  EXPECT_EQ(test::rowText(h.s.output.screen.image(), 25).substr(0, 32), "Waiting for file access # 1 (70)");
  EXPECT_EQ(h.s.exit.fileRetryCount, 0);
  EXPECT_EQ(h.file("PLAYER.DAT").substr(236 + 158, 4), "\xfb\xff\xff\xff");
  EXPECT_FALSE(h.has("TAVRIN.ERR"));
}

TEST(PlayerRecordIo, AFileThatStaysReadOnlyEndsAsAFileAccessErrorAndIsNotChanged) {
  PlayerFile h;
  h.lay(2);
  const std::string before = h.file("PLAYER.DAT");
  test::ImmutableFile readOnly(h.dir / "PLAYER.DAT");
  if (!readOnly.held()) GTEST_SKIP() << "no immutable flag on this file system";
  playerRecordIo(h.s, 2, "", 2);  // loads through the read-only fallback
  h.s.playerRecordNumber = 2;
  h.s.record.statXp = -5;
  EXPECT_TRUE(h.ends([&] { playerRecordIo(h.s, 1, "", 0); }));
  readOnly.release();
  // When the refusal lasts, the end is logged as a file access error with number 70 and not as a
  // program error.
  EXPECT_EQ(h.errorLog(), h.logLine("File access error #70", "12:00:06"));
  EXPECT_EQ(h.file("PLAYER.DAT"), before);
}

// ---- The write-back: this visit's changes applied to the record as it is on disk --------

struct MergeCase {
  // The label becomes part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* label;
  std::function<void(PlayerRecord&)> visit;   // what this visit did to its copy
  std::function<void(PlayerRecord&)> other;   // what another visit wrote meanwhile
  std::function<void(PlayerRecord&)> expect;  // applied to the loaded record: the result
};

class MergeVisitChanges : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeVisitChanges, CarriesOnlyWhatTheVisitChanged) {
  const MergeCase& c = GetParam();
  // All three copies start from this state. The numbers leave room to reach a limit: experience is
  // 647 below the largest 32-bit value, and hit points are 20 of 30.
  PlayerRecord loaded = everyField();
  loaded.statCh = 27;
  loaded.statHs = 0;
  loaded.statGo = 100;
  loaded.statXp = 2147483000;
  loaded.statHp = 20;
  loaded.statMh = 30;
  PlayerRecord now = loaded, disk = loaded, expected = loaded;
  c.visit(now);
  c.other(disk);
  c.expect(expected);
  EXPECT_EQ(mergeVisitChanges(loaded, now, disk), expected);
}

using R = PlayerRecord&;
// A counted number becomes the disk value plus what the visit added: 30 + (32 - 27) = 35. The sum
// is then limited. Gold of 10 + (40 - 100) = -50 becomes 0, experience of 2147483500 + 600 stops
// at 2147483647, and hit points of 20 + 8 = 28 stop at the other visit's new maximum of 22. A flag
// set by both stays 1 instead of adding up to 2, and a changed text replaces the one on disk.
INSTANTIATE_TEST_SUITE_P(
    PlayerRecord, MergeVisitChanges,
    ::testing::Values(
        MergeCase{"NothingChangedKeepsTheNewerRecord", [](R) {}, [](R r) { r.statCh = 32; r.level = 4; },
                  [](R r) { r.statCh = 32; r.level = 4; }},
        MergeCase{"BothRewardsCount", [](R r) { r.statCh = 32; }, [](R r) { r.statCh = 30; },
                  [](R r) { r.statCh = 35; }},
        MergeCase{"AFlagSetTwiceStaysSet", [](R r) { r.statHs = 1; }, [](R r) { r.statHs = 1; },
                  [](R r) { r.statHs = 1; }},
        MergeCase{"GoldSpentStopsAtNothing", [](R r) { r.statGo = 40; }, [](R r) { r.statGo = 10; },
                  [](R r) { r.statGo = 0; }},
        MergeCase{"ExperienceStopsAtItsLargest", [](R r) { r.statXp = 2147483600; }, [](R r) { r.statXp = 2147483500; },
                  [](R r) { r.statXp = 2147483647; }},
        MergeCase{"HitPointsStayWithinTheMaximum", [](R r) { r.statHp = 28; }, [](R r) { r.statMh = 22; },
                  [](R r) { r.statHp = 22; r.statMh = 22; }},
        MergeCase{"AFieldTheVisitSetTakesItsValue", [](R r) { r.textAt83 = fixedWidth("Visit", 20); },
                  [](R r) { r.textAt83 = fixedWidth("Other", 20); r.u8At235 = 9; },
                  [](R r) { r.textAt83 = fixedWidth("Visit", 20); r.u8At235 = 9; }},
        MergeCase{"TheOtherVisitsFieldsStay", [](R r) { r.statGe = static_cast<std::int16_t>(r.statGe + 10); },
                  [](R r) { r.longName = fixedWidth("Renamed in VARN", 50); r.i32At223 = -5; },
                  [](R r) {
                    r.statGe = static_cast<std::int16_t>(r.statGe + 10);
                    r.longName = fixedWidth("Renamed in VARN", 50);
                    r.i32At223 = -5;
                  }}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.label); });

// Only the bytes of the fields that change are written anew: a text's bytes past its length,
// which a whole save would blank, stay as VARN left them.
TEST(PlayerRecordWriteBack, PatchesOnlyTheChangedFieldsBytes) {
  const std::string disk = canonicalRecord(7);
  std::string onDiskBytes = disk;
  onDiskBytes[21 + 1 + 45] = 'Z';  // inside longName's field, beyond nothing: the text is full
  onDiskBytes[82 + 1 + 10] = 'g';  // past textAt83's length 0: garbage a load ignores
  const PlayerRecord decoded = decodePlayerRecord(std::string_view(onDiskBytes).substr(0, 21),
                                                  std::string_view(onDiskBytes).substr(21));
  PlayerRecord merged = decoded;
  merged.statCh = static_cast<std::int16_t>(merged.statCh + 5);
  // The decoded and merged records are compared to find the changed fields, and their bytes are
  // put into the raw record. Encoding the whole record instead would turn the 'g' into a blank.
  const std::string patched = patchRecordBytes(onDiskBytes, decoded, merged);
  ASSERT_EQ(patched.size(), 236u);
  std::string expected = onDiskBytes;
  // statCh sits at 121 in the record and so at 100 in the data part, which starts at byte 21.
  const std::string ch = encodePlayerData(merged).substr(121 - 21, 2);
  expected.replace(121, 2, ch);
  EXPECT_EQ(patched, expected);
  EXPECT_EQ(patchRecordBytes(onDiskBytes, decoded, decoded), onDiskBytes) << "nothing changed, nothing rewritten";
}

// A save in a session that loaded the record writes the visit's change over what another
// program wrote to the record since, and nothing else.
TEST(PlayerRecordWriteBack, ASaveAfterALoadKeepsWhatAnotherProgramWrote) {
  HostFixture h;
  auto bytesOf = [](const PlayerRecord& r) { return encodePlayerKey(r) + encodePlayerData(r); };
  // Both records are equal, so a save that went to record 1 by mistake would show in the final
  // comparison.
  h.put("PLAYER.DAT", bytesOf(everyField()) + bytesOf(everyField()));
  playerRecordIo(h.s, 2, "", 2);
  h.s.playerRecordNumber = 2;
  h.s.record.statCh = static_cast<std::int16_t>(h.s.record.statCh + 5);
  PlayerRecord other = everyField();
  other.statCh = static_cast<std::int16_t>(other.statCh + 3);
  other.level = 11;
  // Rewriting the file between the load and the save plays the part of the other program.
  h.put("PLAYER.DAT", bytesOf(everyField()) + bytesOf(other));
  playerRecordIo(h.s, 1, "", 2);
  PlayerRecord expected = other;
  // statCh was loaded as -6, the visit made it -1 and the file now has -3, so the save must write
  // -3 + 5 = 2. The level of 11 stays, because the visit did not touch its own 12.
  expected.statCh = static_cast<std::int16_t>(expected.statCh + 5);
  EXPECT_EQ(h.file("PLAYER.DAT"), bytesOf(everyField()) + bytesOf(expected));
}

}  // namespace
}  // namespace tavrin
