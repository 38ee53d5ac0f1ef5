#include "tavrin/keys.h"
#include "kit/output/output_room.h"
#include "kit/input/key_room.h"
#include "kit/session/exit_room.h"

#include <gtest/gtest.h>

#include <random>

#include "kit/input/timelimits.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

using test::TestSession;

struct KeysTest : ::testing::Test {
  KeysTest() {
    s.timeLeft = 60;
    line = &ts.attachLine();
  }
  // Keys arrive after getKey has begun (type-ahead would be dropped).
  void localAt(std::int64_t ms, std::string key) {
    ts.clock.after(ms, [this, key] { ts.console.press(key); });
  }
  void remoteAt(std::int64_t ms, std::string bytes) {
    ts.clock.after(ms, [this, bytes] { line->type(bytes); });
  }
  std::string key() { return getKey(s); }

  TestSession ts;
  Session& s = ts.session;
  test::RecordingLine* line;
};

struct KeyCase {
  std::string bytes;
  bool returned;        // false: ignored, the wait goes on
  std::string expected;
};

std::vector<KeyCase> keyCases() {
  std::vector<KeyCase> cases;
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    if (b >= 32 && b <= 122) cases.push_back({one, true, one});
    else if (b == 13) cases.push_back({one, true, ""});
    else if (b == 8) cases.push_back({one, true, "\b"});
    else cases.push_back({one, false, ""});
  }
  return cases;
}

TEST_F(KeysTest, EveryByteFromEitherSourceIsReturnedOrIgnored) {
  for (const KeyCase& c : keyCases()) {
    for (bool local : {true, false}) {
      SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(c.bytes[0]))
                                      << (local ? " local" : " remote"));
      if (local) localAt(10, c.bytes); else remoteAt(10, c.bytes);
      localAt(20, "#");  // the key after an ignored one
      EXPECT_EQ(key(), c.returned ? c.expected : "#");
      EXPECT_EQ(s.timeLeft, 60);
      ts.clock.advance(100);  // let the unused key fall due, then forget it
      ts.console.keys.clear();
      line->incoming.clear();
    }
  }
}

TEST_F(KeysTest, FunctionAndCursorKeysOtherThanF1ToF4AreIgnored) {
  for (int scan : {0, 15, 16, 45, 63, 64, 68, 71, 72, 75, 77, 80, 83, 133, 134}) {
    localAt(10, std::string{'\0', static_cast<char>(scan)});
    localAt(20, "k");
    EXPECT_EQ(key(), "k") << scan;
  }
  EXPECT_EQ(s.timeLeft, 60);
}

TEST_F(KeysTest, SysOpScanCodesFromTheLineAreOrdinaryKeys) {
  for (std::string k : {";", "<", "=", ">"}) {
    remoteAt(10, k);
    EXPECT_EQ(key(), k);
    localAt(10, k);  // typed as ordinary local keys too
    EXPECT_EQ(key(), k);
  }
  // NUL then ";" from the caller is two bytes, never F1.
  remoteAt(10, std::string("\0;", 2));
  EXPECT_EQ(key(), ";");
  EXPECT_EQ(s.timeLeft, 60);
  EXPECT_FALSE(s.exit.exitStarted);
}

TEST_F(KeysTest, LocalKeyWinsAndTheWaitingRemoteOneIsDroppedNextCall) {
  ts.clock.after(10, [this] {
    line->type("r");
    ts.console.press("l");
  });
  EXPECT_EQ(key(), "l");
  remoteAt(10, "x");
  EXPECT_EQ(key(), "x");
}

TEST_F(KeysTest, TypeAheadIsDropped) {
  ts.console.press("a");
  ts.console.press("b");  // a second local key survives
  line->type("remote");
  EXPECT_EQ(key(), "b");
  remoteAt(10, "z");
  EXPECT_EQ(key(), "z");
}

TEST_F(KeysTest, CursorKeySequenceAndNulAfterCarriageReturn) {
  remoteAt(10, "\x1b[A");
  EXPECT_EQ(key(), "[");
  remoteAt(10, "q");
  EXPECT_EQ(key(), "q");  // the "A" was type-ahead
  remoteAt(10, std::string("\r\0", 2));
  EXPECT_EQ(key(), "");
  remoteAt(10, std::string("\r\n", 2));
  EXPECT_EQ(key(), "");
  EXPECT_TRUE(line->incoming.empty() || line->incoming.front() == '\n');
}

TEST_F(KeysTest, MegabyteBurstOfNoiseNeverBlocksNorActsAsSysOpKey) {
  std::mt19937 rng(7);
  std::string noise;
  noise.reserve(1 << 20);
  while (noise.size() < (1u << 20)) {
    auto b = static_cast<unsigned char>(rng());
    if ((b >= 32 && b <= 122) || b == 8 || b == 13) continue;
    noise += static_cast<char>(b);
  }
  remoteAt(10, noise + "!");
  EXPECT_EQ(key(), "!");
  EXPECT_EQ(s.timeLeft, 60);
  EXPECT_FALSE(s.exit.exitStarted);
  // And the same burst as type-ahead is dropped whole.
  line->type(noise);
  remoteAt(10, "y");
  EXPECT_EQ(key(), "y");
}

TEST_F(KeysTest, IdleWaitBlocksUntilTheNextWholeSecond) {
  ts.clock.setTime(12, 0, 0, 250);
  localAt(5000, "k");
  const int before = ts.clock.waits;
  EXPECT_EQ(key(), "k");
  // 0.75 s to the first whole second, then one wait a second: no spinning.
  EXPECT_LE(ts.clock.waits - before, 6);
}

// An idle caller: nothing a pass shows or checks changes between local minutes, so the
// wait sleeps to the next one; only a serial device's carrier detect is looked at each
// second, and only where it has modem lines to ask.
TEST(IdleWait, WakesOncePerLocalMinuteButEachSecondOnALineWithModemLines) {
  struct Mode {
    const char* name;
    std::int16_t commPort, fossil;
    bool modemLines;
    int waits;  // from 12:00:00.250 to a key at 12:02:30.250
  };
  for (const Mode& m : {Mode{"local", 0, 0, false, 3}, Mode{"driver", 1, 1, false, 3},
                        Mode{"serial with modem lines", 1, 0, true, 151},
                        Mode{"serial without modem lines", 1, 0, false, 3}}) {
    TestSession t;
    t.attachLine().modemLines = m.modemLines;
    t.session.timeLeft = 60;
    t.session.commPort = m.commPort;
    t.session.fossilMode = m.fossil;
    t.clock.setTime(12, 0, 0, 250);
    t.clock.after(150'000, [&t] { t.console.press("k"); });
    const int before = t.clock.waits;
    EXPECT_EQ(getKey(t.session), "k") << m.name;
    EXPECT_EQ(t.clock.waits - before, m.waits) << m.name;
    EXPECT_EQ(t.session.timeLeft, 58) << m.name;  // both minutes counted on the way
  }
}

struct SysOpTimeCase {
  int fKey;
  std::int16_t before, after;
};

TEST_F(KeysTest, F1AndF2AddAndTakeTimeWithinTheirLimits) {
  for (SysOpTimeCase c : {SysOpTimeCase{1, 997, 999}, {1, 1200, 999}, {1, 10, 15}, {2, 10, 5},
                          {2, 3000, 2995}}) {
    s.timeLeft = c.before;
    ts.clock.after(10, [this, c] { ts.console.pressF(c.fKey); });
    localAt(20, "k");
    EXPECT_EQ(key(), "k");
    EXPECT_EQ(s.timeLeft, c.after) << "F" << c.fKey << " at " << c.before;
  }
}

TEST_F(KeysTest, F2AtFourGivesOneAndTheNextPassExpiresTheTime) {
  s.timeLeft = 4;
  ts.clock.after(10, [this] { ts.console.pressF(2); });
  EXPECT_TRUE(ts.ends([&] { key(); }));
  EXPECT_EQ(s.timeLeft, 1);  // ended at 1 minute left: expired, not timed out
}

TEST_F(KeysTest, F1NeverLengthensTheIdleAllowanceAndF2NeverCausesTheTimeOut) {
  for (int f : {1, 2}) {
    TestSession t;
    t.attachLine();
    t.session.timeLeft = 60;
    t.clock.setTime(12, 0, 0);
    // SysOp keys every 20 s, no key from the caller.
    for (int i = 1; i < 20; ++i) t.clock.after(i * 20'000, [&t, f] { t.console.pressF(f); });
    EXPECT_TRUE(t.ends([&] { getKey(t.session); }));
    EXPECT_EQ(t.session.timeLeft, 60 - 3 + (f == 1 ? 5 : -5) * 8) << "F" << f;  // at 3:00, 8 keys read
  }
}

TEST_F(KeysTest, KeyboardTimeOutAfterMoreThanTwoAndAtMostThreeMinutes) {
  for (int ms : {0, 1, 30'000, 59'999}) {
    TestSession t;
    t.attachLine();
    t.session.timeLeft = 60;
    t.clock.setTime(12, 0, ms / 1000, ms % 1000);
    // Ignored keys do not restart the idle measure.
    for (int i = 1; i < 30; ++i) t.clock.after(i * 7'000, [&t] { t.console.press("\x1b"); });
    const auto start = t.clock.monotonicMillis();
    EXPECT_TRUE(t.ends([&] { getKey(t.session); }));
    EXPECT_GT(t.clock.monotonicMillis() - start, 120'000) << ms;
    // 57 left: it fired at the third minute boundary after the start, which lies more
    // than two and at most three minutes after it; a time-out, not an expiry.
    EXPECT_EQ(t.session.timeLeft, 57) << ms;
  }
}

TEST_F(KeysTest, TenMinutesAtTwoMinutesToMidnightRunOutAtSixPast) {
  ts.clock.setTime(23, 58, 0);
  s.timeLeft = 10;
  std::map<int, std::int16_t> seen;  // minute of day -> timeLeft after a key
  bool ended = ts.ends([&] {
    while (true) {
      localAt(30'000, "k");
      key();
      seen[minutesSinceMidnight(s)] = s.timeLeft;
    }
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen[23 * 60 + 59], 9);
  EXPECT_EQ(seen[0], 8);
  EXPECT_EQ(seen[1], 7);
  EXPECT_EQ(minutesSinceMidnight(s), 6);
  EXPECT_EQ(s.timeLeft, 2);
}

TEST_F(KeysTest, ZeroMinutesFromTheDropFileStopAtTheFirstWaitAndZeroGoesBack) {
  ts.clock.setTime(18, 30, 0);
  s.timeLeft = 0;
  const auto row25 = test::rowText(s.output.screen.image(), 25);
  EXPECT_TRUE(ts.ends([&] { key(); }));
  EXPECT_EQ(s.timeLeft, 0);
  EXPECT_EQ(test::rowText(s.output.screen.image(), 25), row25);  // 0 equals the initial statusTimeLeft
}

TEST_F(KeysTest, LargeDropFileMinutesOverflowNothing) {
  ts.clock.setTime(23, 59, 0);
  s.timeLeft = 32767;
  localAt(120'000, "k");
  EXPECT_EQ(key(), "k");
  EXPECT_EQ(s.timeLeft, 32765);
  ts.clock.after(10, [this] { ts.console.pressF(1); });
  localAt(20, "k");
  EXPECT_EQ(key(), "k");
  EXPECT_EQ(s.timeLeft, 999);

  TestSession t;
  t.session.timeLeft = -32768;
  EXPECT_TRUE(t.ends([&] { getKey(t.session); }));
  EXPECT_EQ(t.session.timeLeft, -32768);
}

TEST_F(KeysTest, F3AndF4EndTheVisitWithWriteBack) {
  ts.clock.after(10, [this] { ts.console.pressF(3); });
  const auto start = ts.clock.monotonicMillis();
  EXPECT_TRUE(ts.ends([&] { key(); }));
  EXPECT_GE(ts.clock.monotonicMillis() - start, 10 + 2000);  // the two-second pause
  EXPECT_TRUE(line->dtr);

  TestSession t;
  auto& l = t.attachLine();
  t.session.timeLeft = 60;
  t.clock.after(10, [&t] { t.console.pressF(4); });
  EXPECT_TRUE(t.ends([&] { getKey(t.session); }));
  EXPECT_FALSE(l.dtr);

  TestSession local;  // no line at all: F4 only leaves
  local.session.timeLeft = 60;
  local.clock.after(10, [&local] { local.console.pressF(4); });
  EXPECT_TRUE(local.ends([&] { getKey(local.session); }));
}

TEST_F(KeysTest, F3PauseEndsEarlyOnALocalKey) {
  ts.clock.after(10, [this] { ts.console.pressF(3); });
  localAt(500, "x");
  const auto start = ts.clock.monotonicMillis();
  // The way out begins when the pause ends (its write-back then waits for files this
  // fixture does not have).
  std::int64_t exitBegun = -1;
  s.exit.beforeWayOut = [&](const WayOut&) {
    if (exitBegun < 0) exitBegun = ts.clock.monotonicMillis();
  };
  EXPECT_TRUE(ts.ends([&] { key(); }));
  EXPECT_GE(exitBegun, start);
  EXPECT_LT(exitBegun - start, 2010);
}

TEST_F(KeysTest, CarrierLostWhileWaitingEndsTheVisit) {
  ts.clock.after(3000, [this] { line->lost = true; });
  EXPECT_TRUE(ts.ends([&] { key(); }));
  EXPECT_GE(ts.clock.monotonicMillis() - 1'000'000, 3000);
}

TEST_F(KeysTest, ALostConsoleIsALostCarrierOnlyWhenTheSysOpIsTheCaller) {
  // Serial mode: the caller is on the line, and the door goes on for the caller.
  s.commPort = 1;
  ts.clock.after(10, [this] { ts.console.gone = true; });
  remoteAt(5000, "k");
  EXPECT_EQ(key(), "k");
  EXPECT_FALSE(s.exit.carrierHandlerRan);

  // Local mode: the sysop is the caller. The way out waits for nobody.
  TestSession local;
  local.session.timeLeft = 60;
  local.session.localMode = 1;
  local.clock.after(10, [&local] { local.console.gone = true; });
  const auto start = local.clock.monotonicMillis();
  EXPECT_TRUE(local.ends([&] { getKey(local.session); }));
  EXPECT_TRUE(local.session.exit.carrierHandlerRan);
  EXPECT_TRUE(local.session.exit.writeBackDone);
  EXPECT_LT(local.clock.monotonicMillis() - start, 1000);
}

// Keys without end: every pass has one, so no pass waits, and the grid must still reach
// the sysop: a few times a second, with what changed meanwhile (here F1 on the status line).
TEST_F(KeysTest, WhileKeysKeepComingTheGridIsShownAFewTimesASecond) {
  const int waits = ts.clock.waits, renders = ts.console.renders;
  std::string shownAfterF1;
  for (int i = 0; i < 200; ++i) {  // two seconds of keys, one each 10 ms
    ts.console.press("#");         // thrown away as type-ahead
    if (i == 100) ts.console.pressF(1);
    ts.console.press("k");
    EXPECT_EQ(key(), "k");
    ts.clock.advance(10);
    if (i > 100 && shownAfterF1.empty() && test::rowText(ts.console.last, 25).find("TimeLeft: 65") != std::string::npos)
      shownAfterF1 = std::to_string(i);
  }
  EXPECT_EQ(ts.clock.waits, waits);
  const int shown = ts.console.renders - renders;
  EXPECT_GE(shown, 7);
  EXPECT_LE(shown, 9);
  ASSERT_FALSE(shownAfterF1.empty()) << test::rowText(ts.console.last, 25);
  EXPECT_LE(std::stoi(shownAfterF1), 100 + 25);  // within a quarter of a second
}

TEST_F(KeysTest, DrainAndPollNeverWait) {
  EXPECT_EQ(drainRemoteInput(s), "");
  EXPECT_EQ(pollRemoteChar(s), "");
  line->type("abc");
  EXPECT_EQ(pollRemoteChar(s), "a");
  EXPECT_EQ(drainRemoteInput(s), "bc");
  // A flood is taken in bounded shares, the rest left for the next call.
  line->type(std::string(100 * 1024, 'x'));
  EXPECT_EQ(drainRemoteInput(s).size(), 64u * 1024);
  EXPECT_EQ(drainRemoteInput(s).size(), 36u * 1024);
  EXPECT_EQ(drainRemoteInput(s), "");
  EXPECT_EQ(ts.clock.waits, 0);
}

TEST_F(KeysTest, LineInputEchoesAndEditsTheLine) {
  remoteAt(10, "\b");
  remoteAt(20, "ab");  // the "b" arrives while "a" is echoed: kept
  remoteAt(30, "c");
  remoteAt(40, "\b");
  remoteAt(50, "d");
  remoteAt(60, "\r");
  line->sent.clear();
  const std::string got = lineInput(s, "");
  EXPECT_EQ(got, "abd");
  EXPECT_EQ(line->sent, "abc\b \bd\r\n");
  EXPECT_EQ(s.output.screen.moveHardwareCursor, 0);
}

}  // namespace
}  // namespace tavrin
