// The stone plays fair on the real door: a kiss is in the visit file however the visit
// ends after it, and callers who kiss in the same second do not share their outcome.
// Outcomes are read from the files the visit leaves, as the host would.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "tavrin/testing/pty.h"
#include "support/stepped_clock.h"
#include "support/temp_dir.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

// 10 June 2026, 12:00:05 BST.
constexpr std::int64_t kJuneNoon = 1781089205;

std::vector<std::string> doorArgs(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

// One visit, in driver mode (the caller on the pty) or local mode (the sysop's screen on
// the pty); the screen is read through libvterm either way.
class Visit {
 public:
  Visit(const DoorDir& dir, bool local, std::function<void()> beforeStart = {})
      : local_(local), run(dir, doorArgs(dir), !local, std::move(beforeStart)) {
    if (!local_) run.answerDetection();
  }
  // Waits until the screen shows every one of the texts.
  bool shows(const std::vector<std::string>& texts) {
    return static_cast<bool>(run.process.readUntil(
        [&](std::string_view chunk) {
          term.feed(chunk);
          for (const auto& text : texts)
            if (!term.contains(text)) return false;
          return true;
        },
        kDoorWait));
  }
  bool shows(const std::string& text) { return shows(std::vector<std::string>{text}); }
  // Typed once the door waits to read it: a key wait throws away what came before.
  void key(const std::string& k) {
    ASSERT_TRUE(run.process.waitUntilReading(kDoorWait)) << "the door never waited for a key";
    run.process.write(k);
  }
  // From the title to the kiss's closing pause, which waits for its key.
  void kissToPause() {
    ASSERT_TRUE(shows("<More>")) << term.screenText();
    key(" ");
    ASSERT_TRUE(shows("Your command, Brannoc :")) << term.screenText();
    key("k");
    ASSERT_TRUE(shows("Press a key ...")) << term.screenText();
    ASSERT_TRUE(run.process.waitUntilReading(kDoorWait)) << "the closing pause never waited";
  }

  bool local_;
  DoorRun run;
  VTermScreenReader term;
};

struct Way {
  const char* label;
  bool local;         // F3 and F4 are the local screen's keys
  int minutes;        // the caller's minutes at the start
  std::int64_t idle;  // seconds that pass at once at the pause (through the clock shim)
  std::function<void(Visit&)> end;
  const char* logged;  // the error log's one message, or "" for none
};

void PrintTo(const Way& w, std::ostream* os) { *os << w.label; }

class KissThenTheVisitEnds : public ::testing::TestWithParam<Way> {};

// The caller kisses, and the visit ends at the closing pause in one of the ways a visit
// ends: the reward is written back, the entry is in the visit file, and the caller's next
// visit is turned away at the forest.
TEST_P(KissThenTheVisitEnds, AtTheClosingPauseKeepsTheRewardAndTheEntry) {
  const Way& w = GetParam();
  if (w.idle != 0 && !doorTakesPreload()) GTEST_SKIP() << "a statically linked door takes no preloaded clock";
  DoorDir dir;
  dir.layOut(w.local ? DropSpec{.minutes = w.minutes, .commPort = 0, .fossil = false}
                     : DropSpec{.minutes = w.minutes});
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  const PlayerRecord before = dir.players[0];
  std::optional<SteppedClock> clock;
  if (w.idle != 0) clock.emplace(dir.root / "clock", kJuneNoon);
  {
    Visit visit(dir, w.local, clock ? clock->inChild() : std::function<void()>{});
    visit.kissToPause();
    if (HasFatalFailure()) return;
    if (clock) clock->pass(w.idle);
    w.end(visit);
    EXPECT_EQ(visit.run.exitCode(), 0);
  }

  const PlayerRecord kissed = readPlayer(dir.host / "PLAYER.DAT", 1);
  const std::string drop = readBytes(dir.host / "INFO.1");
  const std::string outcome = kissOutcome(before, kissed, drop);
  EXPECT_NE(outcome, "") << "no reward written back";
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n");
  const std::vector<std::string> log =
      *w.logged != '\0' ? std::vector<std::string>{w.logged} : std::vector<std::string>{};
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), log);
  // The drop file: the fairy line, and the minutes that are left (one less when a real
  // minute turned meanwhile).
  const auto was = splitLines(dropBefore), now = splitLines(drop);
  ASSERT_EQ(now.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    if (i == 3) {
      EXPECT_EQ(now[i], outcome == "fairy" ? "FAIRY YES" : "FAIRY NO");
    } else if (i != 4) {
      EXPECT_EQ(now[i], was[i]) << "line " << i + 1;
    }
  }
  const int left = w.minutes - static_cast<int>(w.idle / 60);
  EXPECT_TRUE(now[4] == std::to_string(left) || now[4] == std::to_string(left - 1)) << now[4];
  EXPECT_EQ(namesStartingWith(dir.host, "INFO$$$$"), std::vector<std::string>{});

  // The same caller comes back, with the minutes of a new call: turned away, nothing more
  // gained.
  auto next = now;
  next[4] = "30";
  dir.writeDrop(next);
  {
    Visit again(dir, w.local);
    ASSERT_TRUE(again.shows(std::vector<std::string>{"You explore the forest, but are unable to find the meadow.", "<More>"}))
        << again.term.screenText();
    again.key(" ");
    EXPECT_EQ(again.run.exitCode(), 0);
    EXPECT_FALSE(again.term.contains("Castle"));
  }
  EXPECT_EQ(readPlayer(dir.host / "PLAYER.DAT", 1), kissed);
  expectDropRewritten(joinLines(next), readBytes(dir.host / "INFO.1"), now[3]);
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n1\r\n-1\r\n");
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), log);
}

INSTANTIATE_TEST_SUITE_P(
    KissE2E, KissThenTheVisitEnds,
    ::testing::Values(
        Way{"LineClosed", false, 30, 0, [](Visit& v) { v.run.process.hangUp(); }, "Carrier Lost!!, Terminating..."},
        Way{"HangUpSignal", false, 30, 0, [](Visit& v) { v.run.process.kill(SIGHUP); },
            "Carrier Lost!!, Terminating..."},
        Way{"TerminateSignal", false, 30, 0, [](Visit& v) { v.run.process.kill(SIGTERM); },
            "Carrier Lost!!, Terminating..."},
        // Four minutes pass at once; a key wakes the pause, which counts them first.
        Way{"KeyboardTimeOut", false, 30, 240, [](Visit& v) { v.run.process.write("x"); },
            "KeyBoard TimeOut! Terminating ..."},
        Way{"TimeExpired", false, 6, 240, [](Visit& v) { v.run.process.write("x"); }, "Time expired! Terminating ..."},
        Way{"F3OnTheLocalScreen", true, 30, 0, [](Visit& v) { v.run.process.write("\x1bOR"); }, ""},
        Way{"F4OnTheLocalScreen", true, 30, 0, [](Visit& v) { v.run.process.write("\x1bOS"); }, ""}),
    [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.label); });

// Doors whose wall clock stands still at one second, each kissing once: a seed from the
// time of day would give them all one outcome.
TEST(KissE2E, DoorsKissingInOneFrozenSecondDrawApart) {
  if (!doorTakesPreload()) GTEST_SKIP() << "a statically linked door takes no preloaded clock";
  constexpr int kDoors = 16;
  struct Door {
    DoorDir dir;
    std::optional<SteppedClock> clock;
    std::optional<DoorRun> run;
  };
  std::vector<std::unique_ptr<Door>> doors;
  for (int i = 0; i < kDoors; ++i) {
    auto d = std::make_unique<Door>();
    d->dir.layOut();
    d->clock.emplace(d->dir.root / "clock", kJuneNoon);
    d->clock->freezeWallAt(kJuneNoon);
    doors.push_back(std::move(d));
  }
  // The shim does stop the wall clock.
  {
    PtyOptions o;
    o.beforeStart = doors[0]->clock->inChild();
    PtyProcess date = PtyProcess::exec("/bin/date", {"+%s"}, o);
    ASSERT_TRUE(date.waitForExit(kDoorWait));
    EXPECT_EQ(date.transcript().substr(0, 10), std::to_string(kJuneNoon));
  }
  for (auto& d : doors) d->run.emplace(d->dir, doorArgs(d->dir), true, d->clock->inChild());
  for (auto& d : doors) d->run->answerDetection();
  for (auto& d : doors) d->run->keyAfter("<More>", " ");
  for (auto& d : doors) d->run->awaitCastle();
  if (HasFatalFailure()) return;
  for (auto& d : doors) d->run->kissToPause();
  for (auto& d : doors) d->run->keyAfter("", " ");
  if (HasFatalFailure()) return;
  std::multiset<std::string> outcomes;
  for (auto& d : doors) {
    EXPECT_EQ(d->run->exitCode(), 0);
    const std::string outcome = kissOutcome(d->dir.players[0], readPlayer(d->dir.host / "PLAYER.DAT", 1),
                                            readBytes(d->dir.host / "INFO.1"));
    EXPECT_NE(outcome, "") << d->dir.root;
    EXPECT_EQ(readBytes(d->dir.door / "parwick.dat"), "-1\r\n1\r\n");
    outcomes.insert(outcome);
  }
  std::string seen;
  for (const auto& o : outcomes) seen += o + " ";
  std::printf("outcomes of %d doors in one second: %s\n", kDoors, seen.c_str());
  EXPECT_GT(std::set<std::string>(outcomes.begin(), outcomes.end()).size(), 1u) << seen;
}

}  // namespace
}  // namespace tavrin::test
