// What a host can do to the door: signal it at each step of its start-up, start it with
// standard descriptors closed, step its clock, type keys ahead of its pauses. Each test
// runs the real door on a pty and checks the host's files byte by byte afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "support/stepped_clock.h"
#include "tavrin/testing/pty.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::vector<std::string> doorArgs(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

// The host's files as they stand, to compare byte by byte after the run.
struct HostFiles {
  explicit HostFiles(const DoorDir& dir) : dir(dir), players(readBytes(dir.host / "PLAYER.DAT")),
                                           drop(readBytes(dir.host / "INFO.1")) {}
  void expectUntouched() const {
    EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT").size(), players.size());
    EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), players) << "PLAYER.DAT changed";
    EXPECT_EQ(readBytes(dir.host / "INFO.1"), drop) << "INFO.1 changed";
    EXPECT_FALSE(fs::exists(dir.host / "INFO$$$$.1"));
    EXPECT_FALSE(fs::exists(dir.door / "parwick.dat"));
  }
  const DoorDir& dir;
  std::string players, drop;
};

// A drop file whose rewrite would not give back the same bytes: blanks after the minutes,
// two lines past the fourteenth.
void dropWhoseRewriteShows(DoorDir& dir) {
  auto lines = dropLines({});
  lines[4] += "  ";
  lines.push_back("15");
  lines.push_back("16");
  dir.writeDrop(lines);
}

// ---- Signals at each step of start-up ---------------------------------------------------

enum class Step { HandlersInPlace, WaitingForThePlayerFile, TerminalProbe, FatalErrorsPause };

struct SignalCase {
  const char* label;
  Step step;
  int signal;
  std::function<void(DoorDir&)> prepare;  // after the usual layout
  bool writeBack;                          // the record was in when the signal came
  std::vector<std::string> log;            // the error log's messages afterwards
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.label; }

class SignalsAtEachStartUpStep : public ::testing::TestWithParam<SignalCase> {};

// Waits until process pid has exec'd the program at path.
bool runsAs(pid_t pid, const fs::path& path) {
  const auto end = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
  std::error_code ec;
  while (SteadyClock::now() < end) {
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::canonical(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits until the door stands at the step.
bool reach(Step step, DoorRun& run, const DoorDir& dir) {
  switch (step) {
    case Step::HandlersInPlace: return signalHandlersInstalled(run.process.pid(), kDoorWait);
    case Step::WaitingForThePlayerFile: {
      const auto end = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
      while (SteadyClock::now() < end)
        if (watchedScreen(dir).find("Waiting for file access # 1 (75)") != std::string::npos) return true;
      return false;
    }
    case Step::TerminalProbe: return static_cast<bool>(run.process.readUntil("\x1b[6n", kDoorWait));
    case Step::FatalErrorsPause: {
      const auto end = SteadyClock::now() + std::chrono::milliseconds(kDoorWait);
      while (SteadyClock::now() < end)
        if (readBytes(dir.host / "TAVRIN.ERR").find("\r\n") != std::string::npos) return true;
      return false;
    }
  }
  return false;
}

TEST_P(SignalsAtEachStartUpStep, EndsAtOnceWritingBackOnlyARecordThatWasIn) {
  const SignalCase& c = GetParam();
  DoorDir dir;
  dir.layOut();
  if (c.prepare) c.prepare(dir);
  // A player file held by a process that runs it as a program: opening it for writing
  // fails with ETXTBSY (75) while the file is there for every check.
  const fs::path player = dir.host / "PLAYER.DAT";
  std::optional<PtyProcess> holder;
  if (c.step == Step::WaitingForThePlayerFile) {
    fs::copy_file("/bin/sleep", player, fs::copy_options::overwrite_existing);
    fs::permissions(player, fs::perms::owner_all);
    holder.emplace(PtyProcess::exec(player.string(), {"600"}));
    ASSERT_TRUE(runsAs(holder->pid(), player));
  }
  const HostFiles before(dir);

  DoorRun run(dir, doorArgs(dir));
  ASSERT_TRUE(reach(c.step, run, dir)) << "the door never reached the step";
  const auto sent = SteadyClock::now();
  ::kill(run.process.pid(), c.signal);
  EXPECT_EQ(run.exitCode(), 0);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - sent).count();
  std::printf("%s: %.3f s from the signal to the end\n", c.label, seconds);
  holder.reset();

  const fs::path log = dir.host / "TAVRIN.ERR";
  EXPECT_EQ(logMessages(log), c.log);
  if (!c.writeBack) {
    before.expectUntouched();
    return;
  }
  EXPECT_EQ(readBytes(player), before.players);  // the record went back as it came
  expectDropRewritten(before.drop, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_FALSE(fs::exists(dir.host / "INFO$$$$.1"));
}

const std::vector<std::string> kCarrierLost = {"Carrier Lost!!, Terminating..."};
// The same line, and after it what tells the sysop that this visit saved nothing.
const std::vector<std::string> kCarrierLostBeforeTheRecord = {
    "Carrier Lost!!, Terminating...", "Hang-up before the caller's record was read: nothing was written back"};

INSTANTIATE_TEST_SUITE_P(
    HostDoesToDoor, SignalsAtEachStartUpStep,
    ::testing::Values(
        SignalCase{"TermAsStartUpBegins", Step::HandlersInPlace, SIGTERM, dropWhoseRewriteShows, false, kCarrierLostBeforeTheRecord},
        SignalCase{"HangUpAsStartUpBegins", Step::HandlersInPlace, SIGHUP, dropWhoseRewriteShows, false, kCarrierLostBeforeTheRecord},
        // Two records and a drop file naming the tenth: the record is never in.
        SignalCase{"TermBeforeARecordBeyondTheEnd", Step::HandlersInPlace, SIGTERM,
                   [](DoorDir& d) {
                     d.writePlayers({d.players[0], d.players[1]});
                     d.writeDrop(dropLines({.playerIndex = 9}));
                   },
                   false, kCarrierLostBeforeTheRecord},
        SignalCase{"TermWhileThePlayerFileIsWaitedFor", Step::WaitingForThePlayerFile, SIGTERM, nullptr, false,
                   kCarrierLostBeforeTheRecord},
        SignalCase{"HangUpInTheTerminalProbe", Step::TerminalProbe, SIGHUP, nullptr, true, kCarrierLost},
        SignalCase{"TermInAFatalErrorsPause", Step::FatalErrorsPause, SIGTERM,
                   [](DoorDir& d) { d.writeDrop(dropLines({.name = "Elsbeth"})); }, false,
                   {"Varn PLAYER.DAT Corrupt!!!, Terminating..."}}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.label); });

// ---- Closed standard descriptors --------------------------------------------------------

struct ClosedCase {
  const char* label;
  std::vector<int> closed;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.label; }

class ClosedStandardDescriptors : public ::testing::TestWithParam<ClosedCase> {};

// In driver mode the caller is standard input and output: one of them closed is a driver
// that did not answer.
TEST_P(ClosedStandardDescriptors, AreADriverThatDidNotAnswer) {
  const ClosedCase& c = GetParam();
  DoorDir dir;
  dir.layOut();
  const HostFiles before(dir);
  const std::vector<int> closed = c.closed;
  DoorRun run(dir, doorArgs(dir), true, [closed] {
    for (int fd : closed) ::close(fd);
  });
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(logMessages(dir.host / "TAVRIN.ERR"),
            std::vector<std::string>{"Fossil Initialization error!!!, Terminating..."});
  before.expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(HostDoesToDoor, ClosedStandardDescriptors,
                         ::testing::Values(ClosedCase{"Input", {0}}, ClosedCase{"Output", {1}},
                                           ClosedCase{"InputAndOutput", {0, 1}},
                                           ClosedCase{"AllThree", {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.label); });

// ---- Keys typed ahead of a pause --------------------------------------------------------

// Local mode: the door's own terminal is the sysop's screen and keyboard, and the caller's.
class KeysTypedAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.layOut({.commPort = 0, .fossil = false});
    before.emplace(dir);
    run.emplace(dir, doorArgs(dir), false);
  }
  bool waitScreen(const std::function<bool(const VTermScreenReader&)>& done) {
    return static_cast<bool>(run->process.readUntil(
        [&](std::string_view chunk) {
          term.feed(chunk);
          return done(term);
        },
        kDoorWait));
  }
  bool waitText(const std::string& text) {
    return waitScreen([&](const VTermScreenReader& t) { return t.contains(text); });
  }
  // Typed once the door waits to read a key (a key wait drops what came before it).
  void key(const std::string& k) {
    ASSERT_TRUE(run->process.waitUntilReading(kDoorWait)) << "the door never waited for a key";
    run->process.write(k);
  }

  DoorDir dir;
  std::optional<HostFiles> before;
  std::optional<DoorRun> run;
  VTermScreenReader term;
};

// Two keys for the kiss's closing pause: the first ends it, the second waits on through
// the write-back, where the player file is held away. The error routine's retries still
// take a second each, so the file is back in time and the visit is saved.
TEST_F(KeysTypedAhead, DoNotHurryTheErrorRoutinesWaits) {
  ASSERT_TRUE(waitText("<More>")) << term.screenText();
  key(" ");
  ASSERT_TRUE(waitText("Your command, Brannoc :")) << term.screenText();
  key("k");
  ASSERT_TRUE(waitText("Press a key ...")) << term.screenText();
  const fs::path player = dir.host / "PLAYER.DAT", away = dir.host / "PLAYER.away";
  fs::rename(player, away);
  fs::create_directory(player);
  key("  ");
  const bool waited = waitScreen(
      [](const VTermScreenReader& t) { return t.rowText(25).find("Waiting for file access # 2 (75)") != std::string::npos; });
  fs::remove(player);
  fs::rename(away, player);
  EXPECT_TRUE(waited) << term.screenText();
  EXPECT_EQ(run->exitCode(), 0);

  EXPECT_FALSE(hasErrorLog(dir)) << readBytes(dir.host / "TAVRIN.ERR") << readBytes(dir.door / "TAVRIN.ERR");
  expectKissWrittenBack(dir.players[0], readPlayer(player, 1), readBytes(dir.host / "INFO.1"));
  const std::string fairy = splitLines(readBytes(dir.host / "INFO.1")).at(3);
  expectDropRewritten(before->drop, readBytes(dir.host / "INFO.1"), fairy);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
}

// ---- A caller who presses Enter while connecting ----------------------------------------

// The caller's terminal sends Enter a few times before it answers the cursor-position
// request: the stray bytes are gathered, the detection waits on, and ANSI stays on.
TEST(HostDoesToDoor, StrayBytesBeforeTheTerminalsAnswerKeepAnsi) {
  DoorDir dir;
  dir.layOut();
  const HostFiles before(dir);
  DoorRun run(dir, doorArgs(dir));
  ASSERT_TRUE(run.process.readUntil("\x1b[6n", kDoorWait));
  // Each Enter is taken by the detection's wait before the next comes: no sleeps, whose
  // length on a slow machine would eat into the two seconds the terminal has to answer.
  for (int i = 0; i < 4; ++i) {
    run.process.write("\r");
    ASSERT_TRUE(run.process.waitUntilReading(kDoorWait)) << "the detection stopped waiting";
  }
  run.process.write("\x1b[25;1R");
  const ReadResult region = run.process.readUntil("\x1b[1;24r\x1b[?6h", kDoorWait);
  EXPECT_TRUE(region) << "the detection gave up on ANSI";
  EXPECT_EQ(region.bytes.find('\x0c'), std::string::npos) << "a plain-text clear screen";
  run.keyAfter("<More>", " ");
  run.awaitCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_FALSE(hasErrorLog(dir));
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), before.players);
  expectDropRewritten(before.drop, readBytes(dir.host / "INFO.1"), "FAIRY NO");
}

// ---- The host's clock steps ------------------------------------------------------------

struct ClockCase {
  const char* label;
  std::int64_t startUtc;  // the door's wall clock when it starts (Europe/London)
  std::int64_t passes;    // seconds that pass at once at the castle...
  std::int64_t setBy;     // ...or the wall clock is set on (or back) by hand
  int minutes;            // of 30, written back when the caller leaves
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.label; }

class ClockSteps : public ::testing::TestWithParam<ClockCase> {};

// The caller waits at the castle while the clock steps, then leaves: the minutes written
// back are the ones that passed (a slow run may see one more real minute pass).
TEST_P(ClockSteps, MoveTheMinutesLeftOnlyByTheTimeThatPassed) {
  if (!doorTakesPreload()) GTEST_SKIP() << "a statically linked door takes no preloaded clock";
  const ClockCase& c = GetParam();
  DoorDir dir;
  dir.layOut({.minutes = 30});
  const HostFiles before(dir);
  SteppedClock clock(dir.root / "clock", c.startUtc);
  DoorRun run(dir, doorArgs(dir), true, clock.inChild());
  run.toCastle();
  if (c.passes != 0) clock.pass(c.passes);
  if (c.setBy != 0) clock.set(c.setBy);
  run.keyAfter("", "q");  // wakes the key wait, which counts the minutes first
  run.keyAfter("Press a key ...", " ");
  EXPECT_EQ(run.exitCode(), 0);

  EXPECT_FALSE(hasErrorLog(dir)) << readBytes(dir.door / "TAVRIN.ERR");
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), before.players);
  const auto was = splitLines(before.drop), now = splitLines(readBytes(dir.host / "INFO.1"));
  ASSERT_EQ(now.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    if (i != 4) {
      EXPECT_EQ(now[i], was[i]) << "line " << i + 1;
    }
  }
  EXPECT_TRUE(now[4] == std::to_string(c.minutes) || now[4] == std::to_string(c.minutes - 1)) << now[4];
}

INSTANTIATE_TEST_SUITE_P(
    HostDoesToDoor, ClockSteps,
    ::testing::Values(
        // 29 March 2026, 00:59:05 GMT: a minute later it is 02:00:05 BST.
        ClockCase{"SpringForward", 1774745945, 60, 0, 29},
        // 25 October 2026, 01:59:05 BST: a minute later it is 01:00:05 GMT.
        ClockCase{"AutumnBack", 1792889945, 60, 0, 29},
        // 10 June 2026, 12:00:05 BST, the clock set by hand an hour on or back.
        ClockCase{"SetAnHourOn", 1781089205, 0, 3600, 30},
        ClockCase{"SetAnHourBack", 1781089205, 0, -3600, 30},
        // 31 December 2026, 23:59:05: a minute later it is the next day.
        ClockCase{"Midnight", 1798761545, 60, 0, 29}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.label); });

// ---- A caller who stops reading --------------------------------------------------------

// The write calls a process has made (/proc/PID/io syscw).
long long writeCalls(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = -1;
  while (in >> name >> value)
    if (name == "syscw:") return value;
  return -1;
}

// The caller's side stops reading at the castle and types "?" on, so the door draws the
// castle again until the terminal's buffers are full and a send makes no progress. Three
// minutes pass for the door at once: the send is a lost carrier.
TEST(HostDoesToDoor, ACallerWhoStopsReadingIsALostCarrierAfterThreeMinutesWithoutProgress) {
  if (!doorTakesPreload()) GTEST_SKIP() << "a statically linked door takes no preloaded clock";
  DoorDir dir;
  dir.layOut({.minutes = 999});
  const HostFiles before(dir);
  SteppedClock clock(dir.root / "clock", 1781089205);
  DoorRun run(dir, doorArgs(dir), true, clock.inChild());
  run.toCastle();
  const int master = run.process.masterFd();
  // Stuck once the door writes nothing more while keys still go in.
  const auto giveUp = SteadyClock::now() + std::chrono::seconds(60);
  long long writes = -1;
  int still = 0;
  while (still < 10 && run.process.running() && SteadyClock::now() < giveUp) {
    [[maybe_unused]] const ssize_t n = ::write(master, "?", 1);  // a full input queue refuses it
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long long now = writeCalls(run.process.pid());
    still = now == writes ? still + 1 : 0;
    writes = now;
  }
  ASSERT_EQ(still, 10) << "the door never stopped writing";
  ASSERT_TRUE(run.process.running());
  clock.pass(179);
  // Nothing is read: what the caller takes would be progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(run.process.running()) << "ended before three minutes without progress";
  clock.pass(2);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
  while (run.process.running() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(run.process.running()) << "the door still holds the node";
  ASSERT_EQ(run.exitCode(), 0);

  EXPECT_EQ(readBytes(dir.door / "TAVRIN.ERR").substr(19), "Carrier Lost!!, Terminating...\r\n");
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), before.players);  // written back as it was
  const auto was = splitLines(before.drop), now = splitLines(readBytes(dir.host / "INFO.1"));
  ASSERT_EQ(now.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    if (i != 4) {
      EXPECT_EQ(now[i], was[i]) << "line " << i + 1;
    }
  }
  EXPECT_EQ(now[4], "999");  // minutes are counted where the door waits for keys
  EXPECT_FALSE(fs::exists(dir.host / "INFO$$$$.1"));
}

}  // namespace
}  // namespace tavrin::test
