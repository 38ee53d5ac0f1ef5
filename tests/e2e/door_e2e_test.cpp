// The real door binary on a pseudo-terminal, on host and door files each test lays out in
// its own temporary directory. These take real seconds: the banner and the terminal
// detection pause for them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "support/door_screens.h"
#include "tavrin/testing/pty.h"
#include "support/temp_dir.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

using namespace screens;

constexpr int kWait = kDoorWait;

// Only the 26 ASCII capitals change, whatever the locale, so "INFO.1" becomes "info.1" with its
// dot and digit kept.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Plays one whole visit over ANSI: answer the detection, pass the title, have the castle redrawn
// with ?, kiss, leave. Which outcome the kiss brings is not fixed, so the test reads the files
// afterwards and works out from them which one it was, then holds the rest of the files to that
// outcome.
TEST(DoorE2E, AnsiCallerInDriverModeKissesTheStone) {
  DoorDir dir;
  dir.layOut();
  // Read before the door starts, because the door rewrites INFO.1 during the visit.
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  DoorRun run(dir);
  run.answerDetection();
  run.keyAfter("<More>", " ");
  // The very first bytes sent: the cursor position query, then a scroll region of rows 1 to 24
  // with origin mode, a colour reset, clear screen and home, then the title. The comparison is on
  // a prefix, so a stray byte ahead of the query fails it too.
  const std::string expectedStart = ESC + "[6n" + ESC + "[1;24r" + ESC + "[?6h" + ESC + "[0;40;37m" + ESC +
                                    "[2J" + ESC + "[H" + titleAnsi();
  EXPECT_EQ(run.sent().substr(0, expectedStart.size()), expectedStart);
  const std::string castle = castleAnsi("Brannoc");
  run.keyAfter(castle, "?");
  // Where the first castle begins. The later search starts one castle length past it, so it can
  // match only a second, complete drawing.
  const std::size_t first = run.sent().find(castle);
  run.keyAfter(castle.substr(castle.size() - 40), "k");  // the redrawn castle's end
  ASSERT_TRUE(run.process.readUntil("Press a key ...", kWait));
  EXPECT_NE(run.sent().find(castle, first + castle.size()), std::string::npos) << "no redraw after ?";
  EXPECT_NE(run.sent().find(ansiLine(sgr(0) + ".") +
                            ansiLine("  " + sgr(2) + "You kiss the stone and wonder what will happen to you.")),
            std::string::npos);
  run.keyAfter("", " ");
  EXPECT_EQ(run.exitCode(), 0);

  // Exactly one outcome: one statistic raised by its amount, or the fairy line.
  const PlayerRecord before = dir.players[0];
  // Records count from 1 here, so record 1 is dir.players[0].
  const PlayerRecord after = readPlayer(dir.host / "PLAYER.DAT", 1);
  const std::string dropAfter = readBytes(dir.host / "INFO.1");
  // Each field that differs raises the count and puts its one permitted new value into expected.
  // The count shows how many things happened; comparing the whole record with expected then shows
  // that the amount was right and that no other field moved.
  int changes = 0;
  PlayerRecord expected = before;
  // If statCh went from 10 to 14, changes would be 1 but expected would hold 15, and the record
  // comparison would fail. The sum is an int, so the cast brings it back to the field's 16 bits.
  if (after.statCh != before.statCh) ++changes, expected.statCh = static_cast<std::int16_t>(before.statCh + 5);
  if (after.statGe != before.statGe) ++changes, expected.statGe = static_cast<std::int16_t>(before.statGe + 15);
  if (after.statXp != before.statXp) ++changes, expected.statXp = before.statXp + 225;
  if (after.statDe != before.statDe) ++changes, expected.statDe = static_cast<std::int16_t>(before.statDe + 30);
  if (after.statSt != before.statSt) ++changes, expected.statSt = static_cast<std::int16_t>(before.statSt + 30);
  // This one is set, not added to: after a change, no value but 1 passes.
  if (after.statHs != before.statHs) ++changes, expected.statHs = 1;
  // The fairy line is the fourth of the drop file. With at(), a file cut short throws and fails
  // the test instead of reading past the end.
  const bool fairy = splitLines(dropAfter).at(3) == "FAIRY YES";
  // A statistic gives 1 + 0 and the fairy 0 + 1. No outcome at all gives 0, and two statistics, or
  // a statistic together with the fairy, give 2.
  EXPECT_EQ(changes + (fairy ? 1 : 0), 1);
  EXPECT_EQ(after, expected);
  expectDropRewritten(dropBefore, dropAfter, fairy ? "FAIRY YES" : "FAIRY NO");
  // The other players' records are untouched.
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT").substr(236), (encodePlayerKey(dir.players[1]) +
                                                             encodePlayerData(dir.players[1]) +
                                                             encodePlayerKey(dir.players[2]) +
                                                             encodePlayerData(dir.players[2])));
  // The visit's -1 line, then the caller's record number, 1. A visit that ends without a kiss
  // leaves the -1 line alone, as the tests below check.
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), std::vector<std::string>{});
  EXPECT_FALSE(hasErrorLog(dir));
}

// The query is left unanswered on purpose, so the door has to wait, give up and go on in plain
// text, with a form feed where ANSI would clear the screen. The caller then leaves without a kiss,
// so the player file must stay the same byte for byte.
TEST(DoorE2E, TerminalThatNeverAnswersStillPlays) {
  DoorDir dir;
  dir.layOut();
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  DoorRun run(dir);
  ASSERT_TRUE(run.process.readUntil("\x1b[6n", kWait));
  // The clock starts once the test has read the query, a little after the door sent it, so the
  // pause measured here can come out shorter than the door's own.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.process.readUntil("\x0c", kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2900));
  run.keyAfter("<More>", " ");
  // 4 bytes of query, 1 form feed and 31 bytes of title line with its CR LF: 36 in all. A changed
  // title needs a new count here.
  EXPECT_EQ(run.sent().substr(0, 4 + 1 + 31), ESC + "[6n" + "\x0c" + "  The Parwick Stone v1.0     \r\n");
  run.keyAfter(castlePlain("Brannoc"), "Q");
  run.keyAfter("Press a key ...", " ");
  EXPECT_EQ(run.exitCode(), 0);
  // The search starts at offset 4 because the query itself, at offsets 0 to 3, begins with an
  // escape.
  EXPECT_EQ(run.sent().find('\x1b', 4), std::string::npos) << "an escape sequence after giving up";
  EXPECT_NE(run.sent().find(".\r\n  You decide that you don't want to kiss the parwick stone right now.\r\n"),
            std::string::npos);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
  EXPECT_FALSE(hasErrorLog(dir));
}

// The caller is record 1 and already has an entry in parwick.dat, so the visit ends in the forest.
// The fairy flag is set beforehand to show that the rewrite of INFO.1 carries a YES over and does
// not fall back to NO.
TEST(DoorE2E, CallerWhoKissedAlreadyIsTurnedAway) {
  DoorDir dir;
  dir.layOut({.fairy = true});
  // The caller's 1 stands last, behind another player's 3 and two -1 lines, so a door that looked
  // only at the first entry would let the caller in.
  writeBytes(dir.door / "parwick.dat", "-1\r\n3\r\n-1\r\n1\r\n");
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  DoorRun run(dir);
  run.answerDetection();
  // No further key is sent: after this one the door has to end by itself.
  run.keyAfter("<More>", "x");
  EXPECT_EQ(run.exitCode(), 0);
  const std::string forest = ESC + "[2J" + ESC + "[H" + ansiLine(sgr(0) + ".") +
                             ansiLine("  " + sgr(2) + "You explore the forest, but are unable to find the meadow.") +
                             ansiLine(sgr(0) + ".") + sgr(15) + "<More>";
  EXPECT_NE(run.sent().find(forest), std::string::npos);
  EXPECT_EQ(run.sent().find("Castle"), std::string::npos);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY YES");
  // The earlier lines stay as they were, and the visit adds just its -1 at the end.
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n3\r\n-1\r\n1\r\n-1\r\n");
  EXPECT_FALSE(hasErrorLog(dir));
}

// The path holds "/nodes", which starts like the /n switch, and a capital in "Door", so it can be
// neither split at each slash nor folded to one case. The switches themselves are given in lower
// case.
TEST(DoorE2E, LowerCaseFilesAndUnixPathsWithSwitchLikeComponents) {
  DoorDir dir("mud/nodes/m1/Door");
  dir.layOut();
  for (const char* name : {"PLAYER.DAT", "INFO.1", "NODE1.DAT"})
    std::filesystem::rename(dir.host / name, dir.host / lowerAscii(name));
  // The configuration file lies in the door's directory, not the host's, so the loop above does
  // not reach it.
  std::filesystem::rename(dir.door / "TAVRIN.DAT", dir.door / "tavrin.dat");
  const std::string playersBefore = readBytes(dir.host / "player.dat");
  const std::string dropBefore = readBytes(dir.host / "info.1");
  DoorRun run(dir, {"/cp" + dir.door.string(), "/n1"});
  run.answerDetection();
  run.keyAfter("<More>", " ");
  run.keyAfter(castleAnsi("Brannoc"), "q");
  run.keyAfter("Press a key ...", " ");
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(readBytes(dir.host / "player.dat"), playersBefore);
  expectDropRewritten(dropBefore, readBytes(dir.host / "info.1"), "FAIRY NO");
  // The rewrite has to go to the file found under its lower-case name. An INFO.1 made beside
  // info.1 would leave two drop files that disagree.
  EXPECT_FALSE(std::filesystem::exists(dir.host / "INFO.1"));
  EXPECT_FALSE(std::filesystem::exists(dir.host / "PLAYER.DAT"));
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
  EXPECT_FALSE(hasErrorLog(dir));
}

// Every fatal condition of start-up: its log line, exit code 0, nothing written back.
struct FatalCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* label;
  // Runs on a complete, working layout and breaks it. It may change files, or replace the
  // arguments, where args[0] is the path and args[1] the node.
  void (*prepare)(DoorDir&, std::vector<std::string>& args);
  // The log text without its time stamp and CR LF. It is a function of the directory because some
  // messages name a file by its full path, which is known only once the test runs. Both members
  // are plain function pointers, so the lambdas given for them cannot capture anything.
  std::string (*message)(const DoorDir&);
};

// GoogleTest finds this by its name and the argument's type, and prints the label where it would
// otherwise dump the struct's bytes.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.label; }

class FatalStartUp : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalStartUp, LogsAndEndsWithoutWriteBack) {
  const FatalCase& c = GetParam();
  DoorDir dir;
  dir.layOut();
  std::vector<std::string> args = {"/CP" + dir.door.string(), "/N1"};
  c.prepare(dir, args);
  // Taken after prepare, so a drop file that the case itself spoiled counts as the starting point.
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  DoorRun run(dir, args);
  EXPECT_EQ(run.exitCode(), 0);
  const std::string log = readBytes(dir.host / "TAVRIN.ERR");
  // The stamp is 19 characters long, such as 01-02-2000-03:04:05, which is where the 19 in the
  // checks below comes from.
  const std::regex line(R"(\d\d-\d\d-\d{4}-\d\d:\d\d:\d\d)");
  // This has to stop the test: on a shorter log, substr(19) further down would throw.
  ASSERT_GE(log.size(), 19u) << "no error log";
  EXPECT_TRUE(std::regex_match(log.substr(0, 19), line)) << log;
  // Compares all that follows the stamp, so a second line in the log fails as well.
  EXPECT_EQ(log.substr(19), c.message(dir) + "\r\n");
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), dropBefore);
  EXPECT_FALSE(std::filesystem::exists(dir.door / "parwick.dat"));
}

// Each case breaks one thing and leaves the rest of the layout valid, so the message can be put
// down to that one fault.
INSTANTIATE_TEST_SUITE_P(
    DoorE2E, FatalStartUp,
    ::testing::Values(
        FatalCase{"NoPath", [](DoorDir&, std::vector<std::string>& a) { a = {"/N1"}; },
                  [](const DoorDir&) -> std::string { return "Invalid Path Data on CommandLine!!!, Terminating..."; }},
        FatalCase{"NoNode", [](DoorDir& d, std::vector<std::string>& a) { a = {"/CP" + d.door.string()}; },
                  [](const DoorDir&) -> std::string { return "Program error #5, Terminating..."; }},
        FatalCase{"PathAgainstNode", [](DoorDir& d, std::vector<std::string>& a) { a = {"/CP" + d.door.string() + "/N1"}; },
                  [](const DoorDir&) -> std::string { return "Program error #5, Terminating..."; }},
        FatalCase{"NoConfig",
                  [](DoorDir& d, std::vector<std::string>&) { std::filesystem::remove(d.door / "TAVRIN.DAT"); },
                  [](const DoorDir&) -> std::string {
                    return "Configfile NOT FOUND or INVALID CommandLine Parameter!!!, Terminating...";
                  }},
        FatalCase{"ConfigWithoutPlayerFile",
                  [](DoorDir& d, std::vector<std::string>&) { d.writeConfig((d.root / "elsewhere").string() + "/"); },
                  [](const DoorDir&) -> std::string { return "Invalid configuration file!!!, Terminating..."; }},
        FatalCase{"NoDropFile",
                  [](DoorDir&, std::vector<std::string>& a) { a[1] = "/N2"; },
                  [](const DoorDir& d) { return (d.host / "INFO.2").string() + " NOT FOUND!!!, Terminating..."; }},
        FatalCase{"NoNodeFile",
                  [](DoorDir& d, std::vector<std::string>&) { std::filesystem::remove(d.host / "NODE1.DAT"); },
                  [](const DoorDir& d) { return (d.host / "NODE1.DAT").string() + " NOT FOUND!!!, Terminating..."; }},
        FatalCase{"RecordBeyondTheEnd",
                  [](DoorDir& d, std::vector<std::string>&) { d.writeDrop(dropLines({.playerIndex = 3})); },
                  [](const DoorDir&) -> std::string { return "Program error #5, Terminating..."; }},
        // The index rounds to -32769; plus one it fits 16 bits, and no record has the number.
        FatalCase{"RecordIndexAtTheLowEnd",
                  [](DoorDir& d, std::vector<std::string>&) {
                    auto lines = dropLines({});
                    // The first line is the record index. -32769 plus one is -32768, the lowest
                    // 16-bit value, and the error is then #63, not the #5 of an index past the
                    // last record.
                    lines[0] = "-32768.6";
                    d.writeDrop(lines);
                  },
                  [](const DoorDir&) -> std::string { return "Program error #63, Terminating..."; }},
        FatalCase{"NameDiffers",
                  [](DoorDir& d, std::vector<std::string>&) { d.writeDrop(dropLines({.name = "Elsbeth"})); },
                  [](const DoorDir&) -> std::string { return "Varn PLAYER.DAT Corrupt!!!, Terminating..."; }},
        FatalCase{"FossilSpeedNotInTheList",
                  [](DoorDir& d, std::vector<std::string>&) { d.writeDrop(dropLines({.speed = 12345})); },
                  [](const DoorDir&) -> std::string { return "Fossil Initialization error!!!, Terminating..."; }}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.label); });

// Local mode: the sysop's terminal shows the grid drawn by the console, status line on row 25.
class LocalConsoleRun : public ::testing::Test {
 protected:
  // Brings every test of this fixture to the castle's prompt with the screen fully drawn. If an
  // ASSERT fails here, GoogleTest does not run the test's body.
  void SetUp() override {
    dir.layOut({.commPort = 0, .fossil = false});
    playersBefore = readBytes(dir.host / "PLAYER.DAT");
    dropBefore = readBytes(dir.host / "INFO.1");
    run.emplace(dir, std::vector<std::string>{"/CP" + dir.door.string(), "/N1"}, false);
    ASSERT_TRUE(waitScreen([](const VTermScreenReader& t) { return t.contains("<More>"); }));
    key(" ");
    // 30 minutes, or 29 once the clock's minute has turned since the door started.
    ASSERT_TRUE(waitScreen([](const VTermScreenReader& t) {
      // Heading, prompt and status row must all be there at once. On a half-drawn screen
      // minutesLeft still gives -1000, so the wait goes on.
      return t.rowText(1) == "  The Parwick Stone - The Castle" && t.rowText(16) == "  Your command, Brannoc :" &&
             (minutesLeft(t) == 30 || minutesLeft(t) == 29);
    })) << term.screenText();
  }
  // The minutes after "TimeLeft:" on the status row, or -1000 when the row has none.
  static int minutesLeft(const VTermScreenReader& t) {
    const std::string row = t.rowText(25);
    const std::size_t at = row.find("TimeLeft:");
    // "TimeLeft:" is 9 characters long. stoi skips blanks before the number and stops at the first
    // character after it.
    return at == std::string::npos ? -1000 : std::stoi(row.substr(at + 9));
  }
  // Feeds each chunk of output to the terminal and then asks done about the resulting grid; false
  // means that kWait ran out first. The terminal belongs to the fixture, so the grid builds up
  // from one call to the next.
  bool waitScreen(const std::function<bool(const VTermScreenReader&)>& done) {
    return static_cast<bool>(run->process.readUntil(
        [&](std::string_view chunk) {
          term.feed(chunk);
          return done(term);
        },
        kWait));
  }
  // Typed once the door waits to read it: a key wait throws away what came before.
  void key(const std::string& k) {
    // A failed ASSERT leaves only this helper: the key is not typed, and the calling test carries
    // on to its next step.
    ASSERT_TRUE(run->process.waitUntilReading(kWait)) << "the door never waited for a key";
    run->process.write(k);
  }

  // Declared before run, so it is destroyed after it: the door's run is over before its directory
  // goes.
  DoorDir dir;
  std::string playersBefore, dropBefore;
  std::optional<DoorRun> run;
  VTermScreenReader term;
};

TEST_F(LocalConsoleRun, CastleOnTheGridAndF1F2ChangeTheTimeLeft) {
  EXPECT_EQ(term.rowText(2), "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
  EXPECT_NE(term.rowText(25).find("Brannoc of Varn"), std::string::npos);
  // The clock's minute may turn at any step: each change is five minutes, or one less.
  const int before = minutesLeft(term);
  key("\x1bOP");  // F1
  // The wait takes anything from four minutes up, and the check below then pins the exact value.
  // From 30, F1 gives 35, or 34 if the minute turned; a rise of ten would end the wait but fail
  // the check.
  ASSERT_TRUE(waitScreen([&](const VTermScreenReader& t) { return minutesLeft(t) >= before + 4; }))
      << term.rowText(25);
  const int raised = minutesLeft(term);
  EXPECT_TRUE(raised == before + 5 || raised == before + 4) << term.rowText(25);
  key("\x1bOQ");  // F2
  key("\x1bOQ");
  // One F2 takes off only 5 or 6, so this wait ends when both have been counted: from 35 down to
  // 25 or 24.
  ASSERT_TRUE(waitScreen([&](const VTermScreenReader& t) { return minutesLeft(t) <= raised - 10; }))
      << term.rowText(25);
  const int lowered = minutesLeft(term);
  EXPECT_TRUE(lowered == raised - 10 || lowered == raised - 11) << term.rowText(25);
  key("q");
  ASSERT_TRUE(waitScreen([](const VTermScreenReader& t) { return t.contains("Press a key ..."); }));
  key(" ");
  EXPECT_EQ(run->exitCode(), 0);
  // The drop file must carry the time as the sysop changed it, so the value last read from the
  // status row is the one looked for.
  expectMinutesWrittenBack(dir, lowered);
}

// F3 shows the caller a message and the door then ends without another key. The files come out as
// after a visit left by Q: players unchanged, INFO.1 rewritten.
TEST_F(LocalConsoleRun, F3ReturnsTheCallerToVarn) {
  key("\x1bOR");
  ASSERT_TRUE(waitScreen([](const VTermScreenReader& t) { return t.contains("The SysOp is Returning you to VARN!!"); }))
      << term.screenText();
  EXPECT_EQ(run->exitCode(), 0);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_FALSE(hasErrorLog(dir));
}

TEST_F(LocalConsoleRun, F4EndsWithWriteBack) {
  key("\x1bOS");
  EXPECT_EQ(run->exitCode(), 0);
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  // The visit has its -1 line although the caller never answered the castle's prompt.
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
  EXPECT_FALSE(hasErrorLog(dir));
}

}  // namespace
}  // namespace tavrin::test
