/*
 * Reads the kit's configuration file and a node's port file from real files in a temporary
 * directory. A test writes the file, lets the reader fill the session, and then compares the
 * session's paths, texts, open files and interrupt number. Bad input has to end the session with
 * one message in the error log, so those tests run the reader inside ends and compare the log.
 */
#include "kit/files/config.h"

#include <gtest/gtest.h>

#include "support/host_files.h"

namespace tavrin {
namespace {

using test::HostFixture;

struct Config : HostFixture {
  // A host directory is accepted only with its player file in it. An empty one is enough for these
  // tests.
  Config() { put("PLAYER.DAT", ""); }
  // Writes the two path lines and then up to four text lines, as many as rest holds. A complete
  // file has all six; fewer make the reader run out of input.
  void lay(const std::string& line1, const std::string& line2, int moreLines = 4) {
    std::string text = line1 + "\r\n" + line2 + "\r\n";
    const char* rest[] = {"BBS name that is longer than thirty chars", "SysOp", "Third", "Last"};
    for (int i = 0; i < moreLines; ++i) text += std::string(rest[i]) + "\r\n";
    put("TAVRIN.DAT", text);
  }
  void read() { readKitConfig(s, dir / "TAVRIN.DAT"); }
};

TEST(ReadKitConfig, DirectoriesAreMadeToEndInASeparator) {
  struct Case {
    std::string line;      // {d} stands for the temporary directory
    std::string hostPath;  // without trailing blanks
  };
  for (const Case& c : std::vector<Case>{{"{d}", "{d}/"},
                                         {"  {d}  ", "{d}/"},
                                         {"{d}/", "{d}/"},
                                         {"{d}\\", "{d}\\"},
                                         {"{d}\\  ", "{d}\\"}}) {
    Config h;
    auto fill = [&](std::string text) {
      // The text must contain {d}: without it find gives npos and replace throws.
      auto at = text.find("{d}");
      return text.replace(at, 3, h.dir.path());
    };
    h.lay(fill(c.line), "  /srv/Kit\\Data");
    h.read();
    // Blanks at both ends go, and a separator is added only when none is there. A backslash counts
    // as one and is not turned into a slash.
    EXPECT_EQ(trimRight(h.s.hostPath), fill(c.hostPath)) << c.line;
    // Stored at a fixed width of 31 and padded with blanks, which is why the comparisons trim
    // first.
    EXPECT_EQ(h.s.hostPath.size(), 31u);
    EXPECT_EQ(trimRight(h.s.kitDataPath), "/srv/Kit\\Data/");
    EXPECT_EQ(h.s.configLoaded, 1);
  }
}

TEST(ReadKitConfig, KeepsTheTextsCutToTheirFieldsAndTheFileOpenAsNumberOne) {
  Config h;
  h.lay(h.dir.path(), "");
  h.read();
  EXPECT_EQ(h.s.kitDataPath, fixedWidth("/", 31));  // an empty line becomes a lone separator
  // Cut after 30 characters. The second text has a narrower field of 15, and shorter texts are
  // padded with blanks.
  EXPECT_EQ(h.s.configTexts[0], "BBS name that is longer than t");
  EXPECT_EQ(h.s.configTexts[1], fixedWidth("SysOp", 15));
  EXPECT_EQ(h.s.configTexts[3], fixedWidth("Last", 30));
  EXPECT_TRUE(h.s.files.isOpen(1));
}

TEST(ReadKitConfig, ALongLineKeepsItsFirst31CharactersAndLosesTheSeparator) {
  Config h;
  // 40 characters are cut to 31, which leaves no room for the separator. The path then leads to no
  // player file, and the configuration is refused.
  h.lay(std::string(40, 'p'), "k");
  EXPECT_TRUE(h.ends([&] { h.read(); }));
  EXPECT_EQ(h.s.hostPath, std::string(31, 'p'));
  EXPECT_EQ(h.errorLog(), h.logLine("Invalid configuration file!!!, Terminating..."));
  EXPECT_EQ(h.s.configLoaded, 0);
}

TEST(ReadKitConfig, FailuresEndWithTheirMessages) {
  Config missing;
  EXPECT_TRUE(missing.ends([&] { missing.read(); }));
  EXPECT_EQ(missing.errorLog(),
            missing.logLine("Configfile NOT FOUND or INVALID CommandLine Parameter!!!, Terminating..."));

  Config fewLines;
  // Five lines instead of six, so reading runs into the end of the file and the session ends.
  fewLines.lay(fewLines.dir.path(), "k", 3);
  EXPECT_TRUE(fewLines.ends([&] { fewLines.read(); }));
  EXPECT_EQ(fewLines.errorLog(), fewLines.logLine("Program error #62, Terminating..."));
  EXPECT_EQ(fewLines.s.files.openCount(), 0u);  // the way out closed it

  Config junk;
  // The length 7 has to be given: the text starts with a zero byte, at which a plain C string
  // would already end.
  junk.put("TAVRIN.DAT", std::string("\0\x01\xff\x1b[2J", 7) + "\r\n" + std::string(5000, '\0'));
  EXPECT_TRUE(junk.ends([&] { junk.read(); }));
  EXPECT_EQ(junk.errorLog(), junk.logLine("Program error #62, Terminating..."));

  Config noPlayers;
  noPlayers.lay(noPlayers.dir / "elsewhere", "k");
  EXPECT_TRUE(noPlayers.ends([&] { noPlayers.read(); }));
  EXPECT_EQ(noPlayers.errorLog(), noPlayers.logLine("Invalid configuration file!!!, Terminating..."));
}

TEST(ReadNodeFile, TheLastPortLineGivesTheIrq) {
  struct Case {
    std::string text;
    std::int16_t irq;
  };
  // Only a line that begins with PORT in capitals counts, and the last one wins. PORTAL begins
  // that way too, so it replaces the earlier 3 with 0. PORT 10 and a blank after the digit also
  // give 0, while a last line without a line end is still read.
  for (const Case& c : std::vector<Case>{{"PORT 5\r\n", 5},
                                         {"port 5\r\n", 0},
                                         {"PORT 10\r\n", 0},
                                         {"PORT 4 \r\n", 0},
                                         {"NAME x\r\nPORT 3\r\nPORT 7", 7},
                                         {"PORT 3\r\nPORTAL\r\n", 0},
                                         {"PORT\n", 0},
                                         {"nothing here\r\n", 0},
                                         {"", 0}}) {
    HostFixture h;
    h.s.nodeNumber = 3;
    h.put("NODE3.DAT", c.text);
    readNodeFile(h.s);
    EXPECT_EQ(h.s.commIrq, c.irq) << c.text;
    // The node file is closed again after reading, whereas the configuration file stays open as
    // number 1.
    EXPECT_EQ(h.s.files.openCount(), 0u);
  }
}

TEST(ReadNodeFile, AMissingNodeFileEndsWithItsName) {
  HostFixture h;
  h.s.nodeNumber = 12;
  EXPECT_TRUE(h.ends([&] { readNodeFile(h.s); }));
  EXPECT_EQ(h.errorLog(), h.logLine(h.dir / "NODE12.DAT NOT FOUND!!!, Terminating..."));
}

}  // namespace
}  // namespace tavrin
