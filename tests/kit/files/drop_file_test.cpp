#include "kit/files/drop_file.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/host_files.h"

namespace tavrin {
namespace {

using test::HostFixture;

// Trailing blanks and mixed case are there on purpose: reading must see through them and rewriting
// must keep them. The last line has an explicit length because it holds a NUL, where a plain C
// string would stop.
std::vector<std::string> sampleLines() {
  return {"41  ", "3", "RIP no  ", "fairy yes", "30", "Sir Parwick   ", "Sir Parwick of Varn",
          "  Varn  ", "2", "38400", "19200", "FOSSIL", "line 13 ", std::string("x\0y\xfe ", 5)};
}

std::string joined(const std::vector<std::string>& lines, std::size_t count) {
  // Every line gets its CR LF, the last one too; a count below 14 makes a file that is too short.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += lines[i] + "\r\n";
  return text;
}

struct DropFile : HostFixture {
  void lay(const std::vector<std::string>& lines) { put("INFO.1", joined(lines, lines.size())); }
};

TEST(DropFileIo, ReadsTheFourteenLinesIntoTheSession) {
  DropFile h;
  h.lay(sampleLines());
  dropFileIo(h.s, 0);
  EXPECT_EQ(h.s.dropFilePath, h.dir / "INFO.1");
  // The file counts players from 0 and the session from 1, so 41 becomes 42.
  EXPECT_EQ(h.s.playerRecordNumber, 42);
  EXPECT_EQ(h.s.ansiMode, 1);
  EXPECT_EQ(h.s.ripMode, 0);
  EXPECT_EQ(h.s.fairyFlag, 1);
  EXPECT_EQ(h.s.timeLeft, 30);
  EXPECT_EQ(h.s.dropPlayerName, fixedWidth("Sir Parwick", 30));
  EXPECT_EQ(h.s.commPort, 2);
  EXPECT_EQ(h.s.commBaud, 38400);
  EXPECT_EQ(h.s.commBaudOverride, 19200);
  EXPECT_EQ(h.s.fossilMode, 1);
  // The drop file must not stay open once it has been read.
  EXPECT_EQ(h.s.files.openCount(), 0u);
}

TEST(DropFileIo, NumbersFlagsAndTextsFollowTheirLineRules) {
  struct Case {
    std::size_t line;
    std::string text;
    std::function<std::int64_t(const Session&)> get;
    std::int64_t want;
  };
  auto record = [](const Session& s) { return s.playerRecordNumber; };
  auto ansi = [](const Session& s) { return s.ansiMode; };
  auto time = [](const Session& s) { return s.timeLeft; };
  auto port = [](const Session& s) { return s.commPort; };
  auto baud = [](const Session& s) { return s.commBaud; };
  auto rip = [](const Session& s) { return s.ripMode; };
  auto fossil = [](const Session& s) { return s.fossilMode; };
  auto fairy = [](const Session& s) { return s.fairyFlag; };
  for (const Case& c : std::vector<Case>{
           {1, "0", record, 1}, {1, "  41", record, 42}, {1, "2.5", record, 3}, {1, "3.5", record, 5},
           {1, "junk", record, 1}, {2, "2", ansi, 0}, {2, "3", ansi, 1}, {2, "2.4", ansi, 1},
           {2, "", ansi, 0}, {5, "29.5", time, 30}, {5, "-7", time, -7}, {5, "12abc", time, 12},
           {9, "COM2", port, 0}, {10, "2147483647", baud, 2147483647}, {3, "rip YES", rip, 1},
           {12, "fossil", fossil, 1}, {12, "DIGI", fossil, 0}, {4, "FaIrY yEs", fairy, 1},
           {4, "FAIRY NO", fairy, 0},
           // One is added to the rounded index before the range is checked.
           {1, "-32768.6", record, -32768}, {1, "-32769", record, -32768}, {1, "32766", record, 32767}}) {
    // A fresh fixture for each case, so no field keeps a value from the case before.
    DropFile h;
    auto lines = sampleLines();
    lines[c.line - 1] = c.text;
    h.lay(lines);
    dropFileIo(h.s, 0);
    EXPECT_EQ(c.get(h.s), c.want) << "line " << c.line << " '" << c.text << "'";
  }
}

TEST(DropFileIo, ANameLineIsCutToItsField) {
  DropFile h;
  auto lines = sampleLines();
  lines[5] = std::string(45, 'N');
  h.lay(lines);
  dropFileIo(h.s, 0);
  EXPECT_EQ(h.s.dropPlayerName, std::string(30, 'N'));
}

TEST(DropFileIo, NumbersOutOfRangeEndWithOverflow) {
  for (auto [line, text] : std::vector<std::pair<std::size_t, std::string>>{
           {1, "32767"}, {1, "99999"}, {1, "-32769.6"}, {5, "32768"}, {9, "-40000"}, {10, "3000000000"}, {11, "1e300"}}) {
    DropFile h;
    auto lines = sampleLines();
    lines[line - 1] = text;
    h.lay(lines);
    EXPECT_TRUE(h.ends([&] { dropFileIo(h.s, 0); })) << text;
    EXPECT_EQ(h.errorLog(), h.logLine("Program error #6, Terminating...")) << text;
  }
}

TEST(DropFileIo, AMissingOrShortDropFileEndsTheRun) {
  DropFile missing;
  EXPECT_TRUE(missing.ends([&] { dropFileIo(missing.s, 0); }));
  // The slash joins the whole message to the directory, so the logged line starts with the drop
  // file's full path.
  EXPECT_EQ(missing.errorLog(), missing.logLine(missing.dir / "INFO.1 NOT FOUND!!!, Terminating..."));

  DropFile shortFile;
  // Thirteen lines are one short of what a read needs, and this ends with another error than a
  // missing file.
  shortFile.put("INFO.1", joined(sampleLines(), 13));
  EXPECT_TRUE(shortFile.ends([&] { dropFileIo(shortFile.s, 0); }));
  EXPECT_EQ(shortFile.errorLog(), shortFile.logLine("Program error #62, Terminating..."));
}

TEST(DropFileIo, RewriteKeepsEveryLineButFourAndFiveByteForByte) {
  DropFile h;
  auto lines = sampleLines();
  // Two lines beyond the fourteen: the rewrite does not carry them over, as the comparison with 14
  // expected lines shows.
  lines.push_back("line 15");
  lines.push_back("line 16");
  h.lay(lines);
  dropFileIo(h.s, 0);
  h.s.fairyFlag = 0;
  h.s.timeLeft = 25;
  dropFileIo(h.s, 1);
  auto expected = sampleLines();
  expected[3] = "FAIRY NO";
  expected[4] = "25";
  EXPECT_EQ(h.file("INFO.1"), joined(expected, 14));
  EXPECT_EQ(test::namesStartingWith(h.dir.path(), "INFO$$$$"), std::vector<std::string>{});

  h.s.fairyFlag = 1;
  // A negative time is written as it stands; only the upper end is limited.
  h.s.timeLeft = -3;
  dropFileIo(h.s, 1);
  expected[3] = "FAIRY YES";
  expected[4] = "-3";
  EXPECT_EQ(h.file("INFO.1"), joined(expected, 14));

  h.s.timeLeft = 2000;  // more than the host reads: F1's most
  dropFileIo(h.s, 1);
  expected[4] = "999";
  EXPECT_EQ(h.file("INFO.1"), joined(expected, 14));
}

TEST(DropFileIo, AGiantLineIsReadCutAndWrittenBackCut) {
  DropFile h;
  auto lines = sampleLines();
  const std::string giant(3 * File::kLineLimit, 'N');
  lines[5] = giant;       // the name: cut to its field
  lines[12] = giant;      // a line passed through: cut to what a line may hold
  h.lay(lines);
  dropFileIo(h.s, 0);
  EXPECT_EQ(h.s.dropPlayerName, std::string(30, 'N'));
  EXPECT_EQ(h.s.timeLeft, 30);
  dropFileIo(h.s, 1);
  auto expected = lines;
  expected[3] = "FAIRY YES";
  // The rest of a giant line has to be thrown away. Were it taken as the next line, everything
  // after it would move down and the fourteen lines would no longer match.
  expected[5] = expected[12] = giant.substr(0, File::kLineLimit);
  EXPECT_EQ(h.file("INFO.1"), joined(expected, 14));
}

TEST(DropFileIo, RewriteAcceptsLfAndCrLineEndsAndWritesCrLf) {
  DropFile h;
  // Line ends are mixed, and the last line has none at all but still counts as the fourteenth. CR
  // LF is one end, not two, or an empty line would follow NO.
  h.put("INFO.1", "0\n3\rNO\r\nfairy no\n30\nSir P\n7\n8\n0\n0\n0\nX\n13\n14");
  h.s.timeLeft = 9;
  // The rewrite works without an earlier read, as it goes by the lines now in the file.
  dropFileIo(h.s, 1);
  EXPECT_EQ(h.file("INFO.1"), "0\r\n3\r\nNO\r\nFAIRY NO\r\n9\r\nSir P\r\n7\r\n8\r\n0\r\n0\r\n0\r\nX\r\n13\r\n14\r\n");
}

TEST(DropFileIo, AFailedRewriteLeavesTheDropFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(HostFixture&)> arrange;
    std::string message;
  };
  // Each case stops the rewrite at a different stage: while reading the old lines, while writing,
  // while syncing, and at the final rename. Up to that rename INFO.1 must keep its old bytes.
  for (const Case& c : std::vector<Case>{
           {"ten lines", [](HostFixture& h) { h.put("INFO.1", joined(sampleLines(), 10)); },
            "Program error #62, Terminating..."},
           {"disk full", [](HostFixture&) { injectFault(FaultPoint::Write, 1, ENOSPC); },
            "Program error #61, Terminating..."},
           {"sync fails", [](HostFixture&) { injectFault(FaultPoint::Sync, 1, EIO); },
            "Program error #57, Terminating..."},
           {"rename fails", [](HostFixture&) { injectFault(FaultPoint::Rename, 1, EXDEV); },
            "Program error #57, Terminating..."},
       }) {
    DropFile h;
    h.lay(sampleLines());
    // Arranged after the sample is laid, so that the ten-line file replaces it and a fault is not
    // set while the sample is being written.
    c.arrange(h);
    const std::string before = h.file("INFO.1");
    EXPECT_TRUE(h.ends([&] { dropFileIo(h.s, 1); })) << c.name;
    EXPECT_EQ(h.file("INFO.1"), before) << c.name;
    EXPECT_EQ(test::namesStartingWith(h.dir.path(), "INFO$$$$"), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(h.errorLog(), h.logLine(c.message)) << c.name;
  }
}

TEST(DropFileIo, TheTemporaryNameIsNeverAnotherDoorsAndAnotherProgramsFileIsLeftAlone) {
  DropFile h;
  h.lay(sampleLines());
  // Two doors in two PID namespaces, or on two machines, may have one process id: the
  // name is drawn at random, never one already there.
  const std::string first = ownTemporaryName("INFO$$$$.1"), second = ownTemporaryName("INFO$$$$.1");
  EXPECT_NE(first, second);
  // The drawn part is a dot and 16 characters after the given name.
  EXPECT_EQ(first.size(), std::string("INFO$$$$.1.").size() + 16) << first;
  h.put("INFO$$$$.1", "someone else's");
  h.s.timeLeft = 30;
  h.s.fairyFlag = 1;
  dropFileIo(h.s, 1);
  auto expected = sampleLines();
  expected[3] = "FAIRY YES";
  EXPECT_EQ(h.file("INFO.1"), joined(expected, 14));
  EXPECT_EQ(h.file("INFO$$$$.1"), "someone else's");
  // Only the foreign file is left, so the door's own temporary file was renamed away.
  EXPECT_EQ(test::namesStartingWith(h.dir.path(), "INFO$$$$"), std::vector<std::string>{"INFO$$$$.1"});
}

TEST(DropFileIo, TheDropFileIsFoundIgnoringCase) {
  DropFile h;
  h.put("info.1", joined(sampleLines(), 14));
  h.s.timeLeft = 1;
  dropFileIo(h.s, 1);
  // The rewrite must replace the file under the name it was found by; an INFO.1 beside it would
  // leave the host with two.
  EXPECT_FALSE(h.has("INFO.1"));
  // No sample line is a bare 1, so a match can only be the new time.
  EXPECT_NE(h.file("info.1").find("\r\n1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
