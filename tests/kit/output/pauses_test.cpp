/*
 * Checks the two key prompts and the display of text files with page pauses, by the bytes the
 * caller gets. Time is a fake clock: a test schedules its key presses first and then calls the
 * function that waits, because that call does not return before its key has come. Files are
 * written to a temporary directory that the fixture makes and removes, and the tests pass full
 * paths into it.
 */
#include "tavrin/pauses.h"
#include "kit/output/output_room.h"
#include "kit/input/key_room.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

struct PausesTest : ::testing::Test {
  PausesTest() {
    s.timeLeft = 60;
    line = &ts.attachLine();
    // The process number keeps test processes that run side by side out of each other's files.
    dir = fs::temp_directory_path() / ("pauses_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  ~PausesTest() override { fs::remove_all(dir); }

  void keyAt(std::int64_t ms, std::string key = "k") {
    // The key is captured by value, because the call that scheduled it has returned by the time
    // the clock runs this.
    ts.clock.after(ms, [this, key] { ts.console.press(key); });
  }
  std::string path(const std::string& name) { return (dir / name).string(); }
  void writeFile(const std::string& name, const std::string& text) {
    // Binary mode keeps \r\n as written on each platform. The stream is a temporary, so the file
    // is closed, and complete, when the statement ends.
    std::ofstream(path(name), std::ios::binary) << text;
  }
  static std::string numberedLines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\r\n";
    return text;
  }
  int morePrompts() const {
    int n = 0;
    for (auto at = line->sent.find("<More>"); at != std::string::npos;
         at = line->sent.find("<More>", at + 1))
      ++n;
    return n;
  }

  test::TestSession ts;
  // Refers into ts, which must therefore be declared before it.
  Session& s = ts.session;
  test::RecordingLine* line;
  fs::path dir;
};

TEST_F(PausesTest, MorePromptWaitsForOneKeyAndKeepsTheColour) {
  s.currentForeground = 2;
  keyAt(100, "q");
  morePrompt(s);
  EXPECT_EQ(s.keys.keyBuffer, "q");
  // The clock starts at 1,000,000 ms; a difference of 100 means that the wait ended with the key,
  // neither earlier nor later.
  EXPECT_EQ(ts.clock.monotonicMillis() - 1'000'000, 100);
  EXPECT_EQ(s.currentForeground, 2);
  EXPECT_NE(line->sent.find("<More>"), std::string::npos);
}

TEST_F(PausesTest, PressAKeyWaitsForOneKeyAndKeepsTheColour) {
  s.currentForeground = 2;
  s.currentBlink = 1;
  keyAt(100, "\r");
  pressAKey(s);
  EXPECT_EQ(s.keys.keyBuffer, "");
  EXPECT_EQ(s.currentForeground, 2);
}

// The pauses' bytes, with the current colour (2, 0, 0) and the builder in its start state.
// The key wait that follows sets the same colour again with blink off (its own ESC [0;32m).
TEST_F(PausesTest, ThePromptsByteForByteWithAndWithoutAnsi) {
  // The pause is a function pointer, so one loop runs both prompts and later picks the expected
  // screen by comparing it with morePrompt.
  struct Case {
    bool ansi;
    void (*pause)(Session&);
    std::string sent;
  };
  const Case cases[] = {
      {true, morePrompt, "\x1b[1;37m<More>\x1b[0;32m\x1b[0;32m"},
      {true, pressAKey, " \r\n\x1b[1;37mPress a key ...\r\n\x1b[0;32m\x1b[0;32m"},
      {false, morePrompt, "<More>"},
      {false, pressAKey, " \r\nPress a key ...\r\n"},
  };
  for (const Case& c : cases) {
    test::TestSession t;
    test::RecordingLine& caller = t.attachLine();
    t.session.timeLeft = 60;
    t.session.ansiMode = c.ansi ? 1 : 0;
    t.session.currentForeground = 2;
    t.clock.after(100, [&t] { t.console.press(" "); });
    c.pause(t.session);
    EXPECT_EQ(caller.sent, c.sent);
    EXPECT_EQ(t.session.currentForeground, 2);
    // The local screen took the same text; the cursor stays right after the prompt.
    const std::string row1 = test::rowText(t.session.output.screen.image(), 1);
    if (c.pause == morePrompt) {
      EXPECT_EQ(row1.substr(0, 6), "<More>");
      // Six characters and no line end leave the cursor in column 7.
      EXPECT_EQ(t.session.output.screen.cursorColumn, 7);
    } else {
      EXPECT_EQ(test::rowText(t.session.output.screen.image(), 2).substr(0, 15), "Press a key ...");
      // A blank line, the prompt and its own line end take rows 1 and 2, so the cursor stands on
      // row 3.
      EXPECT_EQ(t.session.output.screen.cursorRow, 3);
    }
  }
}

TEST_F(PausesTest, ANameWithAnExtensionThatDoesNotExistFindsNothing) {
  writeFile("NEWS.BBS", "x\r\n");
  s.ansiMode = 1;
  s.currentForeground = 3;
  // NEWS.BBS exists, but a name that already has an extension is not tried with another one.
  EXPECT_FALSE(displayFile(s, path("NEWS.TXT"), true, true));
  EXPECT_EQ(line->sent.find('x'), std::string::npos);
  EXPECT_EQ(s.currentForeground, 3);
}

// The cases below read real files: they need the platform file layer.
TEST_F(PausesTest, PagesOfTwentyThreeLines) {
  for (auto [lines, pauses] : {std::pair{23, 0}, {24, 1}, {47, 2}, {46, 1}}) {
    writeFile("PAGE.BBS", numberedLines(lines));
    line->sent.clear();
    for (int i = 1; i <= pauses; ++i) keyAt(i * 100);
    EXPECT_TRUE(displayFile(s, path("PAGE"), false, true));
    EXPECT_EQ(morePrompts(), pauses) << lines;
    EXPECT_NE(line->sent.find("line " + std::to_string(lines) + "\r\n"), std::string::npos);
    ts.clock.advance(1000);
  }
  writeFile("PAGE.BBS", numberedLines(47));
  line->sent.clear();
  EXPECT_TRUE(displayFile(s, path("PAGE"), false, false));  // no pause asked for
  EXPECT_EQ(morePrompts(), 0);
  // There is no .RIP file here, so this also shows that RIP mode falls back to the .BBS file.
  s.ripMode = 1;
  line->sent.clear();
  EXPECT_TRUE(displayFile(s, path("PAGE"), false, true));  // none in RIP mode
  EXPECT_EQ(morePrompts(), 0);
}

TEST_F(PausesTest, AFileWithoutLineEndsIsShownWholeAsOneLine) {
  std::string art;
  // Each piece is 12 bytes, 7 of sequence and 5 of text, so the file has 360,000 bytes without a
  // line end. Pauses count line ends, not screen rows, hence none are due.
  for (int i = 0; i < 30000; ++i) art += "\x1b[1;3" + std::to_string(i % 8) + "m#####";
  ASSERT_GT(art.size(), 4 * File::kLineLimit);
  writeFile("ART.BBS", art);
  line->sent.clear();
  EXPECT_TRUE(displayFile(s, path("ART"), false, true));
  EXPECT_EQ(line->sent, art + "\r\n");
  EXPECT_EQ(morePrompts(), 0);
}

TEST_F(PausesTest, TheTerminalTypeChoosesTheFile) {
  writeFile("NEWS.BBS", "plain\r\n");
  s.ansiMode = 1;
  EXPECT_TRUE(displayFile(s, path("NEWS"), false, false));
  EXPECT_NE(line->sent.find("plain\r\n"), std::string::npos);

  // Files are added one at a time, so each new one has to win over those already there: .CLR over
  // .BBS with ANSI on, then .RIP over both in RIP mode, even with ANSI off.
  writeFile("NEWS.CLR", "colour\r\n");
  line->sent.clear();
  EXPECT_TRUE(displayFile(s, path("NEWS"), false, false));
  EXPECT_NE(line->sent.find("colour\r\n"), std::string::npos);

  writeFile("NEWS.RIP", "rip\r\n");
  s.ripMode = 1;
  s.ansiMode = 0;
  line->sent.clear();
  EXPECT_TRUE(displayFile(s, path("NEWS"), false, false));
  EXPECT_NE(line->sent.find("rip\r\n"), std::string::npos);

  EXPECT_FALSE(displayFile(s, path("NONE"), false, false));
}

TEST_F(PausesTest, BackQuoteLineExactBytes) {
  writeFile("Q.BBS", "`4word\r\n\r\n");
  s.currentForeground = 3;
  line->sent.clear();
  EXPECT_TRUE(displayFile(s, path("Q"), false, false));
  EXPECT_EQ(line->sent, "word\r\n \r\n");
  s.ansiMode = 1;
  // Puts the last sent blink and background back to 0, so that the exact bytes below do not hang
  // on what was shown before.
  s.output.lastBlinkSent = s.output.lastBackgroundSent = 0;
  line->sent.clear();
  EXPECT_TRUE(displayFile(s, path("Q"), false, false));
  // The colour of before (3, sent as 36) comes back ahead of the line end, and once more at the
  // end of the file.
  EXPECT_EQ(line->sent, "\x1b[0;31mword\x1b[0;36m\r\n \r\n\x1b[0;36m");
}

TEST_F(PausesTest, APauseWithAnsiBlanksThePromptAndGoesBackToItsLine) {
  writeFile("P.BBS", numberedLines(24));
  s.ansiMode = 1;
  keyAt(100);
  line->sent.clear();
  EXPECT_TRUE(displayFile(s, path("P"), false, true));
  const std::string blanks(74, ' ');
  EXPECT_NE(line->sent.find("<More>"), std::string::npos);
  EXPECT_NE(line->sent.find("\x1b[24;1H" + blanks + "\r\n\x1b[23;1H" "line 24\r\n"),
            std::string::npos)
      << line->sent;
}

}  // namespace
}  // namespace tavrin
