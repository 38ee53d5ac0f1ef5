/*
 * Drives a door session to its end along each kind of way out and compares what is left behind:
 * the player file, the drop file, the error log, the screen and the bytes sent to the caller. Most
 * tests build a Door, a temporary host directory with a session already set up, change statXp to
 * 99 so that a write-back shows in the file, and run one ending inside ends(), which turns the
 * SessionEnd exception into a bool. Time comes from a fake clock, so waits of seconds or minutes
 * are checked to the millisecond. File faults are injected by position in the sequence of opens or
 * writes, and carrier loss comes from recording lines or real socket pairs. Tests that need a real
 * signal or a kill fork a child and judge it by its files and exit status.
 */
#include "tavrin/exit.h"
#include "platform/files.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "kit/comm/fd_line.h"
#include "kit/files/drop_file.h"
#include "tavrin/shared_files.h"
#include "tavrin/keys.h"
#include "kit/input/wait.h"
#include "tavrin/player_record.h"
#include "kit/input/timelimits.h"
#include "tavrin/output.h"
#include "tavrin/session.h"
#include "tavrin/text.h"
#include "platform/signals.h"
#include "tavrin/testing/fakes.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using test::readFile;
using test::writeFile;

// Keeps every different row 25 the sysop was shown.
class RowConsole final : public LocalConsole {
 public:
  // Compares with the last kept row only: frames showing A, A, B, A leave A, B, A. Repeated
  // drawing of the same status row adds nothing, while a text that comes back later is kept again.
  void render(const ScreenImage& image) override {
    std::string row = test::rowText(image, 25);
    if (rows.empty() || rows.back() != row) rows.push_back(row);
    lastRow25Attribute = image.at(25, 1).attr;
  }
  // Hands over the waiting key and leaves none, so one press is read once. The clear is needed
  // because a moved-from string has no guaranteed content; with no key waiting the result is an
  // empty string.
  std::string readKey() override {
    std::string key = std::move(pending);
    pending.clear();
    return key;
  }
  bool keyPending() override { return !pending.empty(); }
  // Function keys arrive as two bytes, a NUL and a scan code: pressF(3) stores NUL and 61. The
  // braces build the string from both characters, where a plain C string would stop at the NUL. A
  // key not yet read is overwritten.
  void pressF(int n) { pending = std::string{'\0', static_cast<char>(58 + n)}; }
  std::string pending;
  void bell() override { ++bells; }
  int waitFd() const override { return -1; }
  void restore() override { ++restores; }

  // Picks the retry notices out of the kept rows, in the order shown and without their padding to
  // the screen's width. Each notice carries its number, so two waits in a row differ and are not
  // merged by render().
  std::vector<std::string> waitingLines() const {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.rfind("Waiting", 0) == 0) out.emplace_back(trimRight(r));
    return out;
  }
  std::vector<std::string> rows;
  std::uint8_t lastRow25Attribute = 0;
  // restores counts how often the terminal was given back; the tests want exactly 1, even when the
  // way out meets an error or is called again.
  int bells = 0, restores = 0;
};

// Only the name and the experience vary between records. The tests use xp as the mark of who wrote
// a record: 2 is what Sir Bob has on disk at the start, 99 is what the visit should save.
PlayerRecord player(const std::string& name, std::int32_t xp) {
  PlayerRecord r;
  r.name = fixedWidth(name, 20);
  r.longName = fixedWidth(name + " of Varn", 50);
  r.statXp = xp;
  r.level = 3;
  return r;
}

// One record as it lies in the player file, key first and data after it. The tests count on 236
// bytes for the pair, so that record n starts at (n - 1) * 236.
std::string recordBytes(const PlayerRecord& r) { return encodePlayerKey(r) + encodePlayerData(r); }

const std::string kDropText =
    "1\r\n3\r\nNO  \r\nFAIRY NO\r\n30\r\nSir Bob\r\nx\r\ny\r\n0\r\n0\r\n0\r\nLOCAL\r\n13\r\n14 \r\n";
// Logged as a second line after the carrier message when the loss comes while exit.recordLoaded is
// still false.
const std::string kNothingSaved = "Hang-up before the caller's record was read: nothing was written back";
// Differs from kDropText in two lines: the fourth turns from FAIRY NO to FAIRY YES because Door
// sets fairyFlag to 1, and the fifth from 30 to 25 because Door sets timeLeft to 25. A test that
// changes either field needs another expected text.
const std::string kNewDropText =
    "1\r\n3\r\nNO  \r\nFAIRY YES\r\n25\r\nSir Bob\r\nx\r\ny\r\n0\r\n0\r\n0\r\nLOCAL\r\n13\r\n14 \r\n";

// A host directory with a player file of three records and a drop file for node 1, a door
// directory below it as the working one, and a local session in which Sir Bob's record is already
// loaded. Nothing differs from the disk until a test changes the record.
struct Door {
  // The door directory must exist before it can become the working one, and it must be the working
  // one before a test ends the session: the log's default path is relative and the tests look for
  // it there.
  Door() : s(clock, console) {
    s.kitTrue = 1;
    s.crlf = "\r\n";
    s.boolText = {"FALSE", "TRUE", ""};
    s.output.screen.initLocalScreen();
    std::filesystem::create_directory(dir / "door");
    changeDirectory(dir / "door");
    s.hostPath = fixedWidth(dir.path() + "/", 31);
    s.kitDataPath = fixedWidth(dir.path() + "/kit/", 31);
    // Tells the exit that hostPath can be used. With 0 the exit stays in the door's directory, as
    // the test without write-back shows.
    s.configLoaded = 1;
    s.nodeNumber = 1;
    s.playerFilePath = dir / "PLAYER.DAT";
    s.localMode = 1;
    // Sir Bob stands in the middle so that a write at a wrong offset or of a wrong length damages
    // a neighbour and is noticed.
    players = recordBytes(player("Sir Alf", 1)) + recordBytes(player("Sir Bob", 2)) +
              recordBytes(player("Sir Cy", 3));
    writeFile(dir / "PLAYER.DAT", players);
    writeFile(dir / "INFO.1", kDropText);
    // Record numbers start at 1, so 2 means bytes 236 to 471 of the player file.
    s.playerRecordNumber = 2;
    s.record = player("Sir Bob", 2);
    s.exit.recordLoaded = true;
    s.timeLeft = 25;
    s.fairyFlag = 1;
  }
  // Faults are kept outside the Door. One that was injected but never reached would otherwise
  // strike the file work of the next test.
  ~Door() { clearFaults(); }

  // True only when f left by SessionEnd, false when it returned normally. Any other exception
  // passes through and fails the test, so an error that escapes the way out is not mistaken for an
  // ending.
  bool ends(const std::function<void()>& f) {
    try {
      f();
    } catch (const SessionEnd&) {
      return true;
    }
    return false;
  }
  // The player file as it should be after a write-back: bytes 0 to 235 and those from 472 on
  // unchanged, Sir Bob's record between them with xp 99. It matches only if the test, or its hook,
  // has set statXp to 99.
  std::string savedPlayers() const {
    return players.substr(0, 236) + recordBytes(player("Sir Bob", 99)) + players.substr(472);
  }
  std::string doorLog() const { return readFile(dir / "door/TAVRIN.ERR"); }
  // One log line as it stands in the file, with the message directly after the time:
  // "12-22-2026-12:00:00Boom!!!, Terminating..." and a CR LF. The default time is the fake clock's
  // start, so a test passes another one only if time has gone by before the line was written.
  static std::string line(const std::string& message, const std::string& time = "12:00:00") {
    return "12-22-2026-" + time + message + "\r\n";
  }
  std::string cwd() const { return std::filesystem::current_path().string(); }

  // The order of these members matters. The working directory is noted before the constructor
  // changes it, and the clock and the console are built before the session that is given them and
  // destroyed after it.
  test::KeepWorkingDirectory keep;
  test::TempDir dir;
  test::FakeClock clock;
  RowConsole console;
  Session s;
  std::string players;
};

TEST(ExitToHost, WriteBackSavesTheRecordAndTheDropFileThenReturnsToTheHost) {
  Door d;
  d.s.record.statXp = 99;
  // Stands for any file still open at the exit; openCount() must be 0 afterwards.
  d.s.files.put(1, File::open(d.dir / "INFO.1", OpenKind::Input));  // the config file, say
  EXPECT_TRUE(d.ends([&] { exitToHost(d.s, 1); }));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
  // The new drop file is first written under a temporary name beginning with INFO$$$$; after a
  // finished write-back no such file may remain.
  EXPECT_EQ(test::namesStartingWith(d.dir.path(), "INFO$$$$"), std::vector<std::string>{});
  // canonical() resolves symbolic links in the temporary path, which current_path() reports
  // already resolved; comparing the plain path could fail on systems where the temporary directory
  // is a link.
  EXPECT_EQ(d.cwd(), std::filesystem::canonical(d.dir.path()).string());
  EXPECT_EQ(d.s.files.openCount(), 0u);
  EXPECT_EQ(d.console.restores, 1);
  EXPECT_EQ(d.s.output.screen.localAttribute, 7);
  EXPECT_TRUE(d.s.exit.exitStarted);
  EXPECT_TRUE(d.s.exit.writeBackDone);
  // An orderly exit without a message logs nothing.
  EXPECT_FALSE(test::pathExists(d.dir / "door/TAVRIN.ERR"));
}

TEST(ExitToHost, WithoutWriteBackNothingIsWritten) {
  Door d;
  d.s.record.statXp = 99;
  d.s.configLoaded = 0;  // a fatal error before the configuration was read
  EXPECT_TRUE(d.ends([&] { exitToHost(d.s, 0); }));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kDropText);
  EXPECT_EQ(d.cwd(), std::filesystem::canonical(d.dir / "door").string());
}

// Three cases, since localMode and the presence of a line are independent: a remote session with a
// line releases it, a local session leaves an attached line open, and a remote session without a
// line must still end normally.
TEST(ExitToHost, ReleasesTheLineOnlyWhenOneWasOpened) {
  {
    test::TestSession t;
    t.attachLine();
    t.session.localMode = 0;
    EXPECT_TRUE(t.ends([&] { exitToHost(t.session, 0); }));
    EXPECT_FALSE(t.session.line.comm.isOpen());  // released (the line is gone with it)
  }
  {
    test::TestSession t;
    auto& line = t.attachLine();
    t.session.localMode = 1;
    EXPECT_TRUE(t.ends([&] { exitToHost(t.session, 0); }));
    EXPECT_TRUE(t.session.line.comm.isOpen());
    EXPECT_FALSE(line.closed);
  }
  {
    test::TestSession t;  // an early fatal error: localMode is 0 and no line exists
    EXPECT_TRUE(t.ends([&] { exitToHost(t.session, 0); }));
  }
}

TEST(ExitToHost, AHostAtTheRootOrAnUnreachableHostDirectoryDoesNotStopTheExit) {
  Door root;
  // The host path is the separator alone, so removing a trailing slash must not leave an empty
  // directory name.
  root.s.hostPath = fixedWidth("/", 31);
  EXPECT_TRUE(root.ends([&] { exitToHost(root.s, 0); }));
  EXPECT_EQ(root.cwd(), "/");
  EXPECT_EQ(root.console.restores, 1);

  Door drive;
  // On this platform the text is an ordinary relative name that does not exist, so changing to it
  // fails. The exit then stays in the door's directory, still restores the terminal and logs
  // nothing about it.
  drive.s.hostPath = fixedWidth("C:\\", 31);
  EXPECT_TRUE(drive.ends([&] { exitToHost(drive.s, 0); }));
  EXPECT_EQ(drive.cwd(), std::filesystem::canonical(drive.dir / "door").string());
  EXPECT_EQ(drive.console.restores, 1);
  EXPECT_FALSE(test::pathExists(drive.dir / "door/TAVRIN.ERR"));
}

TEST(ErrorLog, LineFormatWithoutABlankBeforeTheMessage) {
  // The line is built without a line end; CR LF is present in the file but not in this result.
  EXPECT_EQ(errorLogLine("12-21-1998", "23:59:01", "Carrier Lost!!, Terminating..."),
            "12-21-1998-23:59:01Carrier Lost!!, Terminating...");
}

TEST(ErrorLog, GoesToTheKitDataDirectoryOnlyWhenItsMarkerIsThere) {
  Door here;
  // A relative name, resolved against the working directory at the moment of writing. The line
  // therefore has to be written before the exit changes to the host directory.
  EXPECT_EQ(errorLogPath(here.s), "TAVRIN.ERR");
  EXPECT_TRUE(here.ends([&] { terminateWithMessage(here.s, 0, "Boom!!!, Terminating..."); }));
  // The exit went back to the host directory after the line was written in the door's.
  EXPECT_EQ(here.doorLog(), here.line("Boom!!!, Terminating..."));

  Door kit;
  // Door points kitDataPath at this directory but does not create it, which is why the first half
  // of the test falls back to the door's own directory.
  std::filesystem::create_directory(kit.dir / "kit");
  writeFile(kit.dir / "kit/tavrin1.dat", "");  // found ignoring case
  EXPECT_EQ(errorLogPath(kit.s), kit.dir / "kit/TAVRIN.ERR");
  // Existing text must survive: the log is appended to, not started anew.
  writeFile(kit.dir / "kit/TAVRIN.ERR", "older line\r\n");
  kit.clock.setTime(23, 59, 1);
  EXPECT_TRUE(kit.ends([&] { terminateWithMessage(kit.s, 0, "Boom!!!, Terminating..."); }));
  EXPECT_EQ(readFile(kit.dir / "kit/TAVRIN.ERR"),
            "older line\r\n" + kit.line("Boom!!!, Terminating...", "23:59:01"));
  EXPECT_FALSE(test::pathExists(kit.dir / "door/TAVRIN.ERR"));
}

// Whoever writes a notice, its control bytes (C0, DEL, C1) reach the log as "?", its UTF-8
// letters as they are: a log read on a terminal takes no order from a path in it.
TEST(ErrorLog, EveryLineIsFilteredAsItIsShown) {
  Door here;
  // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
  // the 1 would become part of it. Each control byte gives one question mark: ESC one, BEL and
  // 0x9b two, DEL one, while the two bytes of the UTF-8 letter stay.
  logNotice(here.s, "/dev/tty\x1b]0;x\x07\x9b" "1m\x7f\xc3\xa9 does not take 76800 bits per second");
  // CR and LF inside a message are replaced as well, so one message cannot become two log lines.
  EXPECT_TRUE(here.ends([&] { terminateWithMessage(here.s, 0, "Boom\r\n!!!, Terminating..."); }));
  // The second expected text is split between its question marks because two of them followed by
  // an exclamation mark form a trigraph, which some language modes replace by another character.
  EXPECT_EQ(here.doorLog(), here.line("/dev/tty?]0;x??1m?\xc3\xa9 does not take 76800 bits per second") +
                                here.line("Boom?" "?!!!, Terminating..."));
}

TEST(TerminateWithMessage, BeepsPausesOneSecondAndPassesItsStatusOn) {
  Door d;
  const auto start = d.clock.monotonicMillis();
  d.s.record.statXp = 99;
  EXPECT_TRUE(d.ends([&] { terminateWithMessage(d.s, 1, "Time expired! Terminating ..."); }));
  // Stamped with the starting time although the clock has moved on by a second at the end: the
  // line is logged before the pause, not after it.
  EXPECT_EQ(d.doorLog(), d.line("Time expired! Terminating ..."));
  EXPECT_EQ(d.console.bells, 1);
  EXPECT_EQ(d.clock.monotonicMillis() - start, 1000);
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
}

// Keeps every frame the sysop was shown, with the bells rung before it.
class FrameConsole final : public LocalConsole {
 public:
  // Copies the whole image together with the bell count so far. A frame with bellsBefore 1 was
  // thus drawn after the first bell, which lets a test find the picture that stood during the
  // pause.
  void render(const ScreenImage& image) override { frames.push_back({image, bells}); }
  std::string readKey() override {
    std::string key = std::move(pending);
    pending.clear();
    return key;
  }
  bool keyPending() override { return !pending.empty(); }
  void pressF(int n) { pending = std::string{'\0', static_cast<char>(58 + n)}; }
  std::string pending;
  void bell() override { ++bells; }
  int waitFd() const override { return -1; }
  void restore() override {}
  struct Frame {
    ScreenImage image;
    int bellsBefore;
  };
  std::vector<Frame> frames;
  int bells = 0;
};

TEST(TerminateWithMessage, ClearsTheWholeScreenRingsAndShowsTheMessageAtTheTopLeft) {
  test::KeepWorkingDirectory keep;
  test::TempDir dir;
  changeDirectory(dir.path());
  test::FakeClock clock;
  // The session is built by hand here because Door always brings a RowConsole, which keeps only
  // row 25.
  FrameConsole console;
  Session s(clock, console);
  s.kitTrue = 1;
  s.crlf = "\r\n";
  s.output.screen.initLocalScreen();
  // A colour other than 7, so that the checks on attr below prove the clearing also resets the
  // colour and not just the characters.
  s.output.screen.localAttribute = 0x1E;
  localWrite(s, "castle text");
  s.timeLeft = 25;
  s.statusLineName = fixedWidth("Sir Bob", 50);
  s.doorName = fixedWidth("The Parwick Stone", 30);
  s.doorVersion = fixedWidth(" v1.0", 10);
  // Fills row 25 with real text. A clear limited to the window above the status line would leave
  // it standing and fail the check of rows 2 to 25.
  drawStatusLine(s);
  const std::int64_t start = clock.monotonicMillis();
  try {
    terminateWithMessage(s, 0, "Boom!!!, Terminating...");
  } catch (const SessionEnd&) {
  }
  // The frame of the pause: after the bell, before a second has passed.
  auto shown = std::find_if(console.frames.begin(), console.frames.end(),
                            [](const FrameConsole::Frame& f) { return f.bellsBefore == 1; });
  // Must stop the test when no such frame exists, since the next line reads through the iterator.
  ASSERT_NE(shown, console.frames.end());
  const ScreenImage& pause = shown->image;
  EXPECT_EQ(test::rowText(pause, 1), fixedWidth("Boom!!!, Terminating...", 80));
  for (int row = 2; row <= 25; ++row) EXPECT_EQ(test::rowText(pause, row), std::string(80, ' ')) << row;
  for (int c = 1; c <= 80; ++c) {
    EXPECT_EQ(pause.at(1, c).attr, 7) << c;
    EXPECT_EQ(pause.at(25, c).attr, 7) << c;
  }
  EXPECT_EQ(s.output.screen.cursorRow, 1);  // the exit cleared again, with the window the whole screen
  EXPECT_EQ(s.output.screen.windowTop, 1);
  EXPECT_EQ(s.output.screen.windowBottom, 25);
  EXPECT_EQ(s.output.screen.windowLeft, 1);
  EXPECT_EQ(s.output.screen.windowRight, 80);
  // After the pause the exit clears once more, so in the last frame the message is gone from row 1
  // too.
  const ScreenImage& last = console.frames.back().image;
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(test::rowText(last, row), std::string(80, ' ')) << row;
  EXPECT_EQ(last.at(25, 80).attr, 7);
  EXPECT_EQ(console.bells, 1);
  EXPECT_EQ(clock.monotonicMillis() - start, 1000);
}

TEST(ErrorRoutine, TheCallerIsToldInGreenWithALineEndBeforeTheEnd) {
  test::TestSession t;
  auto& line = t.attachLine();
  t.session.ansiMode = 1;
  t.session.localMode = 0;
  // This session has no Door around it, so the test changes to a temporary directory itself; the
  // relative log name then lands there.
  test::KeepWorkingDirectory keep;
  test::TempDir dir;
  changeDirectory(dir.path());
  EXPECT_TRUE(t.ends([&] { errorRoutine(t.session, 57); }));
  // Green on black from the start colour, the text and its line end, the colour back.
  EXPECT_EQ(line.sent.substr(0, line.sent.find("Program")), "\x1b[0;32m");
  const std::string told = "Program ERROR, please notify the SysOp ...\r\n";
  ASSERT_NE(line.sent.find(told), std::string::npos);
  // The caller gets the general words only; the error number goes to the log for the sysop.
  EXPECT_EQ(line.sent.find("Program error #57"), std::string::npos);  // only logged
  EXPECT_EQ(readFile(dir / "TAVRIN.ERR"), "12-22-2026-12:00:00Program error #57, Terminating...\r\n");
}

TEST(ErrorRoutine, SixWaitsForAFileThatStaysLockedThenTheEnd) {
  Door d;
  d.s.record.statXp = 99;
  // Seven opens of the drop file, read again first at the way out, each refused.
  injectFault(FaultPoint::Open, 1, EACCES, 7);
  const auto start = d.clock.monotonicMillis();
  EXPECT_TRUE(d.ends([&] { exitToHost(d.s, 1); }));
  // Refusals 1 to 6 each show their number and wait one second, taking the clock to 12:00:06. The
  // seventh finds the count used up, so it logs the file access error at that time, and the
  // closing pause brings the total to 7000 ms. Both data files stay old because the failure comes
  // before anything was written.
  std::vector<std::string> expected;
  for (int n = 1; n <= 6; ++n) expected.push_back("Waiting for file access # " + std::to_string(n) + " (70)");
  EXPECT_EQ(d.console.waitingLines(), expected);
  EXPECT_EQ(d.doorLog(), d.line("File access error #70", "12:00:06"));
  EXPECT_EQ(d.clock.monotonicMillis() - start, 7000);  // six waits and the closing pause
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kDropText);
  EXPECT_EQ(d.console.restores, 1);
}

TEST(ErrorRoutine, TheWaitingLineCoversRowTwentyFiveInBlackOnTheBrightBackground) {
  Door d;
  // Called outside ends() because it returns: for a retryable error such as 53 with waits left,
  // the routine shows the notice, waits and lets the caller try the open again.
  errorRoutine(d.s, 53);
  const ScreenImage& image = d.s.output.screen.image();
  EXPECT_EQ(test::rowText(image, 25), fixedWidth("Waiting for file access # 1 (53)", 80));
  for (int c = 1; c <= 80; ++c) EXPECT_EQ(image.at(25, c).attr, 0xF0) << c;
  EXPECT_EQ(d.s.exit.fileRetryFlag, 1);
  EXPECT_EQ(d.s.exit.fileRetryCount, 1);
}

TEST(ErrorRoutine, ASuccessfulOpenAfterTwoWaitsResetsTheCount) {
  Door d;
  d.s.record.statXp = 99;
  // The arguments read as third open, error, two times: opens 3 and 4 are refused and the fifth
  // succeeds. Two waits are shown, the write-back completes, and nothing is logged because waits
  // alone are not errors.
  injectFault(FaultPoint::Open, 3, EACCES, 2);  // the new drop file's create (after the journal's open), twice
  EXPECT_TRUE(d.ends([&] { exitToHost(d.s, 1); }));
  EXPECT_EQ(d.console.waitingLines(),
            (std::vector<std::string>{"Waiting for file access # 1 (70)", "Waiting for file access # 2 (70)"}));
  // The count belongs to one run of refusals. Left at 2, it would shorten the patience of the next
  // locked file by two waits.
  EXPECT_EQ(d.s.exit.fileRetryCount, 0);
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
  EXPECT_FALSE(test::pathExists(d.dir / "door/TAVRIN.ERR"));
}

// A hang-up during the routine's wait ends the visit at once as a lost carrier, with its
// write-back once the caller's record is in; before that there is nothing to write back.
// Each case in a child of its own, which takes the signal for real.
TEST(ErrorRoutine, AHangUpDuringTheWaitIsALostCarrierAtOnce) {
  for (bool loaded : {true, false}) {
    Door d;
    d.s.record.statXp = 99;
    d.s.exit.recordLoaded = loaded;
    // The child shares the files but not the memory of this Door. What it does to the session is
    // lost to the parent, which therefore checks only the files and the exit status.
    const pid_t child = ::fork();
    if (child == 0) {
      installSignalHandlers();
      ::raise(SIGHUP);
      // The signal was raised before the call, so it is already noted when the wait begins. The
      // child then leaves by _exit, which skips destructors; a normal return would remove the
      // parent's temporary directory and carry on with the remaining tests in a second process.
      const bool ended = d.ends([&] { errorRoutine(d.s, 53); });
      ::_exit(ended && d.s.exit.fileRetryCount == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the visit did not end at the first wait";
    // The line after tells the sysop that nothing of the visit was saved.
    EXPECT_EQ(d.doorLog(), loaded ? d.line("Carrier Lost!!, Terminating...")
                                  : d.line("Carrier Lost!!, Terminating...") + d.line(kNothingSaved));
    if (loaded) {
      EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
      EXPECT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
    } else {
      EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
      EXPECT_EQ(readFile(d.dir / "INFO.1"), kDropText);
    }
  }
}

TEST(ErrorRoutine, AfterSixWaitsAnyErrorEndsAsAFileAccessError) {
  Door d;
  // Acts as if six waits had gone by. The error is 57, which otherwise ends as a program error,
  // yet the log calls it a file access error: the used-up count is looked at before the kind of
  // error. No wait is added, so the time is still 12:00:00.
  d.s.exit.fileRetryCount = 6;
  EXPECT_TRUE(d.ends([&] { errorRoutine(d.s, 57); }));
  EXPECT_EQ(d.doorLog(), d.line("File access error #57"));
}

TEST(ErrorTraps, KitAndGameTrapsEndTheirWays) {
  // Error 62 is not retryable, so no waiting line appears and the log has the starting time.
  Door fatal;
  EXPECT_TRUE(fatal.ends([&] { kitErrorTrap(fatal.s, KitError{62}); }));
  EXPECT_EQ(fatal.doorLog(), fatal.line("Program error #62, Terminating..."));
  EXPECT_TRUE(fatal.console.waitingLines().empty());

  Door retryable;  // outside an open nothing repeats the step: one wait, then the end
  EXPECT_TRUE(retryable.ends([&] { kitErrorTrap(retryable.s, KitError{70}); }));
  EXPECT_EQ(retryable.doorLog(), retryable.line("Program error #70, Terminating...", "12:00:01"));

  // The game's trap treats 53 differently from the kit's: it waits once and then ends with no log
  // line. The changed xp of 99 makes it visible that nothing is written back either.
  Door game;
  game.s.record.statXp = 99;
  EXPECT_TRUE(game.ends([&] { gameErrorTrap(game.s, KitError{53}); }));
  EXPECT_FALSE(test::pathExists(game.dir / "door/TAVRIN.ERR"));
  EXPECT_EQ(game.console.waitingLines(), std::vector<std::string>{"Waiting for file access # 1 (53)"});
  EXPECT_EQ(readFile(game.dir / "PLAYER.DAT"), game.players);
  EXPECT_EQ(readFile(game.dir / "INFO.1"), kDropText);

  Door gameFatal;
  EXPECT_TRUE(gameFatal.ends([&] { gameErrorTrap(gameFatal.s, KitError{57}); }));
  EXPECT_EQ(gameFatal.doorLog(), gameFatal.line("Program error #57, Terminating..."));
}

TEST(CarrierLoss, WritesBackAndLogs) {
  Door d;
  d.s.record.statXp = 99;
  EXPECT_TRUE(d.ends([&] { carrierLossHandler(d.s); }));
  // Distinguishes the handler's own path from another way out that happens to leave the same
  // files.
  EXPECT_TRUE(d.s.exit.carrierHandlerRan);
  EXPECT_EQ(d.doorLog(), d.line("Carrier Lost!!, Terminating..."));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
}

TEST(CarrierLoss, AFatalErrorInTheWriteBackLogsAndFinishesWithoutTheRest) {
  Door d;
  d.s.record.statXp = 99;
  // Ten lines where the good text has fourteen, so reading the drop file again runs past its end
  // and raises error 62 in the middle of the write-back.
  writeFile(d.dir / "INFO.1", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n");
  EXPECT_TRUE(d.ends([&] { carrierLossHandler(d.s); }));
  // The first line is logged at once, then comes the one-second pause, and only then does the
  // write-back fail, hence 12:00:01 for the second. The failure does not start the write-back
  // again.
  EXPECT_EQ(d.doorLog(), d.line("Carrier Lost!!, Terminating...") +
                             d.line("Program error #62, Terminating...", "12:00:01"));
  // The drop file's new text is made before the record is written: both stay old.
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
  EXPECT_EQ(readFile(d.dir / "INFO.1"), "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n");
  EXPECT_EQ(test::namesStartingWith(d.dir.path(), "INFO$$$$"), std::vector<std::string>{});
  EXPECT_EQ(d.console.restores, 1);
}

TEST(CarrierLoss, BeforeTheRecordIsInEndsWithoutWriteBack) {
  Door d;
  d.s.exit.recordLoaded = false;
  // The file holds three records. A write at number 10 would lengthen it, so comparing the whole
  // file shows that none took place.
  d.s.playerRecordNumber = 10;  // a record the file does not hold
  EXPECT_TRUE(d.ends([&] { carrierLossHandler(d.s); }));
  EXPECT_EQ(d.doorLog(), d.line("Carrier Lost!!, Terminating...") + d.line(kNothingSaved));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kDropText);
}

TEST(ExitToHost, NeverWritesARecordThatWasNotLoaded) {
  Door d;
  d.s.exit.recordLoaded = false;
  d.s.playerRecordNumber = 10;
  // Asks for the write-back explicitly; recordLoaded being false overrules the request for the
  // player file and the drop file alike.
  EXPECT_TRUE(d.ends([&] { exitToHost(d.s, 1); }));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kDropText);
  EXPECT_FALSE(test::pathExists(d.dir / "INFO$$$$.1"));
}

// The carrier goes while the caller is told of a fatal error: the fatal way out keeps its
// own log line and still writes nothing back.
TEST(CarrierLoss, DoesNotTakeOverAFatalWayOut) {
  Door d;
  d.s.localMode = 0;
  auto owned = std::make_unique<test::RecordingLine>();
  // The carrier is gone from the start, but the session only learns of it when it sends the error
  // text to the caller. By then the fatal way out has begun and must not give way.
  owned->lost = true;
  d.s.line.comm.attach(std::move(owned));
  d.s.line.comm.commSetCarrierWatch(2);
  d.s.line.comm.enableCarrierEvent(true);
  EXPECT_TRUE(d.ends([&] { errorRoutine(d.s, 57); }));
  EXPECT_FALSE(d.s.exit.carrierHandlerRan);
  EXPECT_EQ(d.doorLog(), d.line("Program error #57, Terminating..."));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kDropText);
}

// The door gathers what it sends and writes it when it next waits, reads or goes out.
// A carrier found lost then must end the visit exactly as when it was found at the send.
struct LostLineCase {
  const char* name;
  std::function<void(Session&)> after;  // what the door does after its text
};

// A line to a caller who is gone: the first write fails with EPIPE.
std::unique_ptr<Line> lostSocketLine(int& fd) {
  // Closing the other end at once makes the first write fail. The descriptor is handed back
  // through fd, and the test closes it itself after commClose().
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  fd = fds[0];
  return std::make_unique<StdioLine>(fd, fd);
}

TEST(CarrierLoss, FoundWhenGatheredTextGoesOutEndsTheVisitAsAtTheSend) {
  // Writing to a socket whose other end is closed raises SIGPIPE, which by default kills the
  // process. Ignored, the write returns EPIPE instead and the line can report the loss.
  signal(SIGPIPE, SIG_IGN);
  // Each step would end differently with a live caller: without write-back, as a fatal error, by
  // time or not at all. With "Hello" still unsent before it, every one of them must turn into the
  // lost-carrier ending with its write-back.
  const LostLineCase cases[] = {
      {"pause", [](Session& s) { localPause(s, 1000); }},
      {"key wait", [](Session& s) { (void)getKey(s); }},
      {"way out without write-back", [](Session& s) { exitToHost(s, 0); }},
      {"fatal error", [](Session& s) { kitErrorTrap(s, KitError{57}); }},
      {"time expired", [](Session& s) { timeLimitExit(s, 1); }},
      {"file open", [](Session& s) {
         openWithRetry(s, "INFO.1", s.files.freeFile(), OpenKind::Input);
         exitToHost(s, 0);
       }},
  };
  struct Ending {
    bool ended, handlerRan;
    std::string log, players, drop;
    // Compares all fields, so the two ways of finding the loss must agree in outcome, handler, log
    // text and both data files.
    bool operator==(const Ending&) const = default;
  };
  // Each door in turn: a door makes its directory the working one.
  const auto visit = [](const LostLineCase& c, bool gathering) {
    Door d;
    d.s.record.statXp = 99;
    int fd = -1;
    if (gathering) {
      d.s.line.comm.attach(lostSocketLine(fd));
    } else {
      auto line = std::make_unique<test::RecordingLine>();  // sends at once
      // Zero sends are allowed, so the loss is found at the very first one, inside printText, and
      // the case's own step is not reached. This gives the reference ending.
      line->loseCarrierAfter(0);
      d.s.line.comm.attach(std::move(line));
    }
    d.s.line.comm.commSetCarrierWatch(2);
    d.s.line.comm.enableCarrierEvent(true);
    const bool ended = d.ends([&] {
      printText(d.s, 2, 0, 0, "Hello", true);
      c.after(d.s);
    });
    // Everything is read into the Ending while the Door still exists, because its directory goes
    // with it.
    Ending e{ended, d.s.exit.carrierHandlerRan, d.doorLog(), readFile(d.dir / "PLAYER.DAT"), readFile(d.dir / "INFO.1")};
    if (gathering) {
      EXPECT_EQ(e.log, d.line("Carrier Lost!!, Terminating...")) << c.name;
      EXPECT_EQ(e.players, d.savedPlayers()) << c.name;
      EXPECT_EQ(e.drop, kNewDropText) << c.name;
    }
    // The line is closed before the descriptor under it, so it cannot use a number the system may
    // already have given to another file.
    d.s.line.comm.commClose();
    if (fd >= 0) ::close(fd);
    return e;
  };
  for (const LostLineCase& c : cases) {
    // The declarations run from left to right, so the first Door is gone before the second is
    // built and they do not contend for the working directory.
    const Ending atSend = visit(c, false), gathered = visit(c, true);
    EXPECT_TRUE(gathered.ended && gathered.handlerRan) << c.name;
    EXPECT_TRUE(gathered == atSend) << c.name;
  }
}

// A caller whose side takes nothing: the socket's buffers are full before the door sends.
struct StalledCaller {
  StalledCaller() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string chunk(4096, 'f');
    // Sends without blocking until the socket refuses more. From then on a write by the door makes
    // no progress until somebody reads at the other end.
    while (send(fds[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    d.s.record.statXp = 99;
    d.s.line.comm.attach(std::make_unique<StdioLine>(fds[0], fds[0]));
    d.s.line.comm.commSetCarrierWatch(2);
    d.s.line.comm.enableCarrierEvent(true);
  }
  ~StalledCaller() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Reads everything waiting at the caller's end without blocking and returns the number of bytes.
  // Reading makes room, so a stalled send can go on.
  std::size_t drain() {
    std::size_t n = 0;
    char buf[65536];
    for (ssize_t r; (r = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) n += static_cast<std::size_t>(r);
    return n;
  }
  Door d;
  int fds[2] = {-1, -1};
};

TEST(CarrierLoss, ASendWithoutProgressForThreeMinutesIsALostCarrier) {
  StalledCaller caller;
  Door& d = caller.d;
  const std::int64_t start = d.clock.monotonicMillis();
  EXPECT_TRUE(d.ends([&] {
    // Only gathers the text; the attempt to send it, and with it the three minutes, begins in the
    // pause that follows.
    printText(d.s, 2, 0, 0, "Hello", true);
    localPause(d.s, 1000);
  }));
  EXPECT_TRUE(d.s.exit.carrierHandlerRan);
  // Three minutes, then the way out's one-second pause: nothing there waits for the line.
  EXPECT_EQ(d.clock.monotonicMillis() - start, 180'000 + 1000);
  // The fake clock starts at 12:00:00, so the 180 seconds without progress put the log line at
  // 12:03:00. The closing second comes after it.
  EXPECT_EQ(d.doorLog(), d.line("Carrier Lost!!, Terminating...", "12:03:00"));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
  EXPECT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
}

TEST(CarrierLoss, AReaderWhoTakesTheBytesWithinThreeMinutesKeepsTheVisit) {
  StalledCaller caller;
  Door& d = caller.d;
  std::size_t drained = 0;
  // One second before the limit. The callback runs from the fake clock while the send is waiting,
  // so the buffers empty just in time.
  d.clock.after(179'000, [&] { drained = caller.drain(); });
  EXPECT_FALSE(d.ends([&] {
    printText(d.s, 2, 0, 0, "Hello", true);
    localPause(d.s, 1000);
  }));
  EXPECT_FALSE(d.s.exit.carrierHandlerRan);
  EXPECT_GT(drained, 0u);
  // The first drain took all the filler, so exactly the 7 bytes of "Hello" with its CR LF must be
  // left: the stalled text arrived once and complete.
  EXPECT_EQ(caller.drain(), std::string("Hello\r\n").size());
  EXPECT_FALSE(test::pathExists(d.dir / "door/TAVRIN.ERR"));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
}

TEST(GatheredOutput, TheCallerGetsEveryTextUpToTheWaitInOneWrite) {
  int fds[2];
  // This socket type keeps write boundaries, so one recv returns exactly one write. On a stream
  // socket several writes could be read as one and the test would prove nothing.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);  // one packet a write
  Door d;
  d.s.line.comm.attach(std::make_unique<StdioLine>(fds[0], fds[0]));
  d.s.line.comm.commSetCarrierWatch(2);
  d.s.line.comm.enableCarrierEvent(true);
  clearScreen(d.s);
  printText(d.s, 2, 0, 0, "one", true);
  printText(d.s, 14, 0, 0, "two", false);
  pollfd p{fds[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "sent before the door waited";
  localPause(d.s, 10);
  char buf[4096];
  const ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  // Door leaves ansiMode unset, so the clear is sent as a form feed and the two colours add no
  // sequences. Only the first text asks for a line end.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "\x0cone\r\ntwo");
  // A second packet would be returned here; -1 means that everything came in the one write.
  EXPECT_EQ(recv(fds[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  d.s.line.comm.commClose();
  ::close(fds[0]);
  ::close(fds[1]);
}

// A long text does not wait for the next pause: past a bound the gathered bytes go out.
TEST(GatheredOutput, ALongTextGoesOutBeforeTheNextWait) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Door d;
  d.s.line.comm.attach(std::make_unique<StdioLine>(fds[0], fds[0]));
  d.s.line.comm.commSetCarrierWatch(2);
  d.s.line.comm.enableCarrierEvent(true);
  printText(d.s, 2, 0, 0, "short", true);
  pollfd p{fds[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  // Large enough to pass the bound, which the 7 bytes of the first text do not reach. All 40007
  // bytes must have arrived, in order, though the door has not waited at all.
  const std::string page(40000, 'x');
  printText(d.s, 2, 0, 0, page, false);
  EXPECT_EQ(poll(&p, 1, 0), 1) << "a long text waited for the next pause";
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "short\r\n" + page);
  d.s.line.comm.commClose();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(NoReentry, ALogThatCannotBeWrittenIsPassedOver) {
  Door denied;  // a log file that is a directory: waited for, then dropped
  // Opening a directory as the log is refused each time, so all six waits are spent. After that
  // the line is given up, but the requested write-back still takes place.
  std::filesystem::create_directory(denied.dir / "door/TAVRIN.ERR");
  denied.s.record.statXp = 99;
  EXPECT_TRUE(denied.ends([&] { terminateWithMessage(denied.s, 1, "Carrier Lost!!, Terminating..."); }));
  EXPECT_EQ(denied.console.waitingLines().size(), 6u);
  EXPECT_EQ(readFile(denied.dir / "PLAYER.DAT"), denied.savedPlayers());  // the visit is kept
  EXPECT_EQ(readFile(denied.dir / "INFO.1"), kNewDropText);
  EXPECT_EQ(denied.console.restores, 1);

  Door full;  // a log write that fails at once
  // The open works and the write fails, which is not waited for. An error in logging must not lead
  // back into the error routine, which would try to log again.
  injectFault(FaultPoint::Write, 1, ENOSPC);
  EXPECT_TRUE(full.ends([&] { terminateWithMessage(full.s, 0, "Boom!!!, Terminating..."); }));
  EXPECT_EQ(full.doorLog(), "");
  EXPECT_EQ(full.console.restores, 1);

  Door pathGone;
  injectFault(FaultPoint::Open, 1, ENOTDIR);
  EXPECT_TRUE(pathGone.ends([&] { terminateWithMessage(pathGone.s, 0, "Boom!!!, Terminating..."); }));
  EXPECT_FALSE(test::pathExists(pathGone.dir / "door/TAVRIN.ERR"));
  EXPECT_EQ(pathGone.console.restores, 1);
}

TEST(NoReentry, TheWayOutRunsOnceEvenWhenCalledAgain) {
  Door d;
  d.s.record.statXp = 99;
  EXPECT_TRUE(d.ends([&] { exitToHost(d.s, 1); }));
  // A second write-back would put 5 into the file. The check against savedPlayers(), which has 99,
  // shows that only the first call wrote.
  d.s.record.statXp = 5;
  EXPECT_TRUE(d.ends([&] { exitToHost(d.s, 1); }));
  EXPECT_TRUE(d.ends([&] { terminateWithMessage(d.s, 1, "late"); }));
  EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
  EXPECT_FALSE(test::pathExists(d.dir / "door/TAVRIN.ERR"));
  // The first exit has made the host directory the working one, so a late message could land there
  // instead of in the door's. Both places are checked.
  EXPECT_FALSE(test::pathExists(d.dir / "TAVRIN.ERR"));
}

// The child does the whole write-back on real files and is killed at some moment of it.
void runWriteBackChild(const std::string& dir) {
  test::FakeClock clock;
  test::FakeConsole console;
  Session s(clock, console);
  s.kitTrue = 1;
  s.hostPath = fixedWidth(dir + "/", 31);
  s.kitDataPath = s.hostPath;
  s.configLoaded = 1;
  s.nodeNumber = 1;
  s.localMode = 1;
  s.playerFilePath = dir + "/PLAYER.DAT";
  s.playerRecordNumber = 2;
  s.record = player("Sir Bob", 99);
  s.exit.recordLoaded = true;
  s.timeLeft = 25;
  s.fairyFlag = 1;
  try {
    exitToHost(s, 1);
  } catch (const SessionEnd&) {
  }
  ::_exit(0);
}

// What the caller is sent on the ways out that speak to the caller, byte for byte.
struct CallerDoor : Door {
  explicit CallerDoor(bool ansi) {
    auto owned = std::make_unique<test::RecordingLine>();
    // Taken before the ownership moves to the session's line, since owned is empty afterwards. The
    // tests read through it what was sent.
    caller = owned.get();
    s.line.comm.attach(std::move(owned));
    s.line.comm.commSetCarrierWatch(2);
    s.line.comm.enableCarrierEvent(true);
    s.localMode = 0;
    s.ansiMode = ansi ? 1 : 0;
    // Differs from the green, 2, of the messages, so that with ANSI on a colour sequence has to be
    // sent first.
    s.currentForeground = 3;
  }
  test::RecordingLine* caller = nullptr;
};

const std::string kProgramErrorLine = "Program ERROR, please notify the SysOp ...\r\n";
const std::string kGreen = "\x1b[0;32m";

TEST(ErrorRoutine, TheCallerIsToldOfAFatalErrorInGreenWithALineEnd) {
  for (bool ansi : {true, false}) {
    CallerDoor d(ansi);
    EXPECT_TRUE(d.ends([&] { errorRoutine(d.s, 62); }));
    EXPECT_EQ(d.caller->sent, (ansi ? kGreen : "") + kProgramErrorLine) << ansi;
    EXPECT_EQ(d.doorLog(), d.line("Program error #62, Terminating..."));
    EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.players);
    EXPECT_EQ(readFile(d.dir / "INFO.1"), kDropText);
    EXPECT_TRUE(d.caller->closed);  // released, not hung up
    EXPECT_TRUE(d.caller->dtr);
  }
  // Already green: the sums match, so no colour sequence goes before the message.
  CallerDoor green(true);
  // With the colour already right, the caller gets the bare text even though ANSI is on.
  green.s.currentForeground = 2;
  EXPECT_TRUE(green.ends([&] { kitErrorTrap(green.s, KitError{57}); }));
  EXPECT_EQ(green.caller->sent, kProgramErrorLine);
}

TEST(ErrorRoutine, AFileThatStaysLockedEndsWithTheSameWordsToTheCaller) {
  CallerDoor d(true);
  d.s.exit.fileRetryCount = 6;
  // The words to the caller do not depend on why the session ends; only the log tells a used-up
  // wait from a program error.
  EXPECT_TRUE(d.ends([&] { errorRoutine(d.s, 70); }));
  EXPECT_EQ(d.caller->sent, kGreen + kProgramErrorLine);
  EXPECT_EQ(d.doorLog(), d.line("File access error #70"));
}

TEST(ErrorRoutine, ARetryableWaitSendsTheCallerNothing) {
  CallerDoor d(true);
  // Returns after its one wait. The notice goes to the sysop's row 25 alone, so a short lock
  // leaves no trace on the caller's screen.
  errorRoutine(d.s, 53);
  EXPECT_EQ(d.caller->sent, "");
}

TEST(TimeLimitExit, TheCallerSeesAClearScreenThenTheMessageInGreen) {
  struct Case {
    std::int16_t kind;
    bool ansi;
    std::string sent;
  };
  const std::string expired = "Time expired! Terminating ...";
  const std::string timeout = "KeyBoard TimeOut! Terminating ...";
  // With ANSI the screen is cleared by the erase and cursor-home sequences and the colour follows;
  // without it a form feed does the clearing and no colour is sent. Kind 1 is the used-up time,
  // kind 2 the silent keyboard.
  const Case cases[] = {
      {1, true, "\x1b[2J\x1b[H" + kGreen + expired + "\r\n"},
      {2, true, "\x1b[2J\x1b[H" + kGreen + timeout + "\r\n"},
      {1, false, "\x0c" + expired + "\r\n"},
      {2, false, "\x0c" + timeout + "\r\n"},
  };
  for (const Case& c : cases) {
    CallerDoor d(c.ansi);
    d.s.record.statXp = 99;
    EXPECT_TRUE(d.ends([&] { timeLimitExit(d.s, c.kind); }));
    EXPECT_EQ(d.caller->sent, c.sent) << c.kind << c.ansi;
    EXPECT_EQ(d.doorLog(), d.line(c.kind == 1 ? expired : timeout));
    // An orderly way out: the record and the drop file (with the minutes left) go back.
    EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
    EXPECT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
  }
}

TEST(CrashSafety, AKilledWriteBackLeavesOldOrNewNeverTorn) {
  Door d;
  const std::string oldPlayers = d.players;
  const std::string newPlayers = d.savedPlayers();
  // Puts the old state back before each round. The temporary drop file has to go as well, since a
  // child killed between writing and renaming it leaves it behind; removing a file that is not
  // there is no error.
  auto lay = [&] {
    writeFile(d.dir / "PLAYER.DAT", oldPlayers);
    writeFile(d.dir / "INFO.1", kDropText);
    std::filesystem::remove(d.dir / "INFO$$$$.1");
  };
  // In the child this does not return, because runWriteBackChild() ends the process; only the
  // parent gets the pid.
  auto spawn = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) runWriteBackChild(d.dir.path());
    return pid;
  };

  // How long one whole write-back takes here, so the kills spread over all of it.
  lay();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = spawn();
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  // A run left to finish must give the new state, otherwise the rounds below would compare against
  // a result that is never reached.
  ASSERT_EQ(readFile(d.dir / "PLAYER.DAT"), newPlayers);
  ASSERT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
  // A very short measurement would round most of the delays to 0. With 200 the delays still grow
  // by about a microsecond a round, up to 248.
  whole = std::max<long>(whole, 200);

  const int kills = 240;
  int sawOld = 0, sawNew = 0;
  for (int i = 0; i < kills; ++i) {
    lay();
    pid = spawn();
    // Has to come before the kill: a failed fork gives -1, and kill with -1 signals every process
    // this user may signal. The delay then grows with i from 0 to nearly 5/4 of a whole run: at
    // 2400 microseconds round 120 waits 1500 and round 239 waits 2987. The last rounds usually
    // meet a finished child, whose pid stays reserved until waitpid.
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>(whole * 5 / 4 * i / kills));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    const std::string players = readFile(d.dir / "PLAYER.DAT");
    ASSERT_EQ(players.size(), oldPlayers.size()) << i;
    EXPECT_EQ(players.substr(0, 236), oldPlayers.substr(0, 236)) << i;
    EXPECT_EQ(players.substr(472), oldPlayers.substr(472)) << i;
    const std::string mine = players.substr(236, 236);
    // The record must be old or new as a whole. It is judged apart from the drop file, because a
    // kill between the two writes may leave one new and the other old.
    EXPECT_TRUE(mine == oldPlayers.substr(236, 236) || mine == newPlayers.substr(236, 236)) << i;
    // The drop file must exist at every moment, which rules out deleting the old one before the
    // new one is in place.
    ASSERT_TRUE(test::pathExists(d.dir / "INFO.1")) << i;
    const std::string drop = readFile(d.dir / "INFO.1");
    EXPECT_TRUE(drop == kDropText || drop == kNewDropText) << i;
    (drop == kDropText ? sawOld : sawNew)++;
  }
  // Both ends of the write-back were hit.
  EXPECT_GT(sawOld, 0);
  // Without both outcomes the kills would all have fallen on one side of the change and shown
  // nothing about the moment between.
  EXPECT_GT(sawNew, 0);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(WayOutHook, RunsOnceOnEveryWayOutBeforeTheWriteBack) {
  struct Case {
    const char* name;
    std::function<void(Session&)> wayOut;
    WayOut expected;
    // 0 means that no key is pressed and the way out comes from the call itself or from time
    // running out.
    int sysOpKey = 0;  // F1-F4 pressed once the wait has begun
  };
  const Case cases[] = {
      {"the door leaves", [](Session& s) { exitToHost(s, 1); }, {1, "", WayOutReason::Leaving}},
      {"the body returns as the door leaves", [](Session& s) { terminateWithMessage(s, 1, "Bye"); },
       {1, "Bye", WayOutReason::Leaving}},
      {"carrier lost", [](Session& s) { carrierLossHandler(s); },
       {1, "Carrier Lost!!, Terminating...", WayOutReason::CarrierLost}},
      {"fatal", [](Session& s) { terminateWithMessage(s, 0, "Boom!!!, Terminating..."); },
       {0, "Boom!!!, Terminating...", WayOutReason::FatalError}},
      {"a program error", [](Session& s) { kitErrorTrap(s, KitError{err::kIllegalFunctionCall}); },
       {0, "Program error #5, Terminating...", WayOutReason::FatalError}},
      {"F3", [](Session& s) { (void)getKey(s); }, {1, "", WayOutReason::SysOpReturned}, 3},
      {"F4", [](Session& s) { (void)readKey(s); }, {1, "", WayOutReason::SysOpHungUp}, 4},
      {"time expired", [](Session& s) { s.timeLeft = 2; (void)getKey(s); },
       {1, "Time expired! Terminating ...", WayOutReason::TimeExpired}},
      {"no key for three minutes", [](Session& s) { (void)readKey(s); },
       {1, "KeyBoard TimeOut! Terminating ...", WayOutReason::Inactivity}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    std::vector<WayOut> seen;
    d.s.onWayOut = [&](Session& s, const WayOut& way) {
      seen.push_back(way);
      EXPECT_FALSE(s.exit.writeBackDone);
      // Set inside the hook and nowhere else in this test. Finding 99 in the file proves that the
      // record is encoded after the hook has run; when writeBack is 0 the same change must not
      // reach the file.
      s.record.statXp = 99;  // the door's last word on the record
    };
    // Fires from the fake clock 10 ms into the wait, so the key is found by the waiting loop and
    // is not already there when it starts.
    if (c.sysOpKey != 0) d.clock.after(10, [&] { d.console.pressF(c.sysOpKey); });
    EXPECT_TRUE(d.ends([&] { c.wayOut(d.s); }));
    // Stops the test unless the hook ran exactly once, as the checks below read seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].writeBack, c.expected.writeBack);
    EXPECT_EQ(seen[0].message, c.expected.message);
    EXPECT_EQ(seen[0].reason, c.expected.reason);
    EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), c.expected.writeBack == 1 ? d.savedPlayers() : d.players);
  }
}

TEST(WayOutHook, CannotStopTheWayOutNorStartAnother) {
  struct Case {
    const char* name;
    std::function<void(Session&)> hook;
    std::string logged;  // what the sysop is told of a hook that failed; "" nothing
  };
  const std::string failed = "The door's way-out hook failed (leaving): ";
  // The first three hooks fail with a kit error, a standard exception and a plain int, and each is
  // caught and logged in its own words. The last three start a way out of their own with no
  // write-back; none of it counts, not even the fatal message, which is missing from the log.
  const Case cases[] = {
      {"a kit error", [](Session&) { throw KitError{err::kFileNotFound}; }, failed + "error #53 (file not found)"},
      {"an exception of its own", [](Session&) { throw std::runtime_error("oops"); }, failed + "oops"},
      {"a throw of no exception type", [](Session&) { throw 7; }, failed + "an exception of the door's own type"},
      {"a way out without write-back", [](Session& s) { exitToHost(s, 0); }, ""},
      {"a fatal message", [](Session& s) { terminateWithMessage(s, 0, "Mine!!!, Terminating..."); }, ""},
      {"the game's trap", [](Session& s) { gameErrorTrap(s, KitError{err::kDeviceIo}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door d;
    d.s.record.statXp = 99;
    int calls = 0;
    d.s.onWayOut = [&](Session& s, const WayOut&) {
      ++calls;
      c.hook(s);
    };
    EXPECT_TRUE(d.ends([&] { exitToHost(d.s, 1); }));
    // A hook that calls exitToHost or terminateWithMessage comes back into the way out already
    // under way. It must not be called a second time from there, or it would recurse without end.
    EXPECT_EQ(calls, 1);
    // The write-back asked for by the outer call is still carried out, whatever the hook threw or
    // requested.
    EXPECT_EQ(readFile(d.dir / "PLAYER.DAT"), d.savedPlayers());
    EXPECT_EQ(readFile(d.dir / "INFO.1"), kNewDropText);
    if (c.logged.empty()) {
      EXPECT_FALSE(test::pathExists(d.dir / "door/TAVRIN.ERR"));
    } else {
      const std::string log = readFile(d.dir / "door/TAVRIN.ERR");
      // Only the end is compared, so the date and time in front do not matter; the count of line
      // ends then makes sure that this is the only line.
      EXPECT_TRUE(log.ends_with(c.logged + "\r\n")) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    EXPECT_EQ(d.console.restores, 1);
  }
}

}  // namespace
}  // namespace tavrin
