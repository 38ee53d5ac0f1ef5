// Keys by name, type-ahead kept or dropped per wait, the line input's editing, the
// door's SysOp keys and hot keys, and the time rules a door sets.
#include "tavrin/keys.h"
#include "kit/comm/line_room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/input/keys.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

using test::TestSession;

// Sixty minutes keep the time limit out of the way of tests about keys, and the attached line
// gives remote bytes somewhere to arrive. A test that needs other limits sets them itself or makes
// a session of its own.
struct NamedKeys : ::testing::Test {
  NamedKeys() {
    s.timeLeft = 60;
    line = &ts.attachLine();
  }
  // The delay counts from the fake clock's present moment, not from the start of the test, so a
  // test can schedule again after each key it has read. Nothing arrives until the clock moves,
  // which a wait inside the kit does.
  void remoteAt(std::int64_t ms, std::string bytes) {
    ts.clock.after(ms, [this, bytes] { line->type(bytes); });
  }
  void localAt(std::int64_t ms, std::string key) {
    ts.clock.after(ms, [this, key] { ts.console.press(key); });
  }
  // True when f ended the visit instead of returning; code after the wait inside f is then not
  // reached.
  bool ends(const std::function<void()>& f) { return ts.ends(f); }

  TestSession ts;
  // A reference into ts, so ts has to stay declared before it.
  Session& s = ts.session;
  test::RecordingLine* line;
};

// Neither helper marks the key as local, yet both are compared with keys from either source.
Key named(KeyName name) { return Key{name, 0, false}; }
Key character(char c) { return Key{KeyName::Character, c, false}; }

struct SequenceCase {
  std::string bytes;
  KeyName name;
};

// The forms the common terminals send: ANSI-BBS and SyncTERM, VT100 (and its
// application mode), xterm (with modifiers), the Linux console.
const SequenceCase kSequences[] = {
    {"\x1b[A", KeyName::Up},        {"\x1b[B", KeyName::Down},      {"\x1b[C", KeyName::Right},
    {"\x1b[D", KeyName::Left},      {"\x1bOA", KeyName::Up},        {"\x1bOD", KeyName::Left},
    {"\x1b[1;5A", KeyName::Up},     {"\x1b[H", KeyName::Home},      {"\x1b[F", KeyName::End},
    {"\x1bOH", KeyName::Home},      {"\x1bOF", KeyName::End},       {"\x1b[1~", KeyName::Home},
    {"\x1b[7~", KeyName::Home},     {"\x1b[4~", KeyName::End},      {"\x1b[8~", KeyName::End},
    {"\x1b[K", KeyName::End},       {"\x1b[2~", KeyName::Insert},   {"\x1b[@", KeyName::Insert},
    {"\x1b[3~", KeyName::Delete},   {"\x1b[5~", KeyName::PageUp},   {"\x1b[6~", KeyName::PageDown},
    {"\x1b[V", KeyName::PageUp},    {"\x1b[U", KeyName::PageDown},  {"\x1bOP", KeyName::F1},
    {"\x1bOQ", KeyName::F2},        {"\x1bOR", KeyName::F3},        {"\x1bOS", KeyName::F4},
    {"\x1bOt", KeyName::F5},        {"\x1b[11~", KeyName::F1},      {"\x1b[12~", KeyName::F2},
    {"\x1b[13~", KeyName::F3},      {"\x1b[14~", KeyName::F4},      {"\x1b[15~", KeyName::F5},
    {"\x1b[17~", KeyName::F6},      {"\x1b[18~", KeyName::F7},      {"\x1b[19~", KeyName::F8},
    {"\x1b[20~", KeyName::F9},      {"\x1b[21~", KeyName::F10},     {"\x1b[23~", KeyName::F11},
    {"\x1b[24~", KeyName::F12},     {"\x1b[24;2~", KeyName::F12},   {"\x1b[[A", KeyName::F1},
    {"\x1b[[E", KeyName::F5},       {"\x1b[1;2P", KeyName::F1},     {"\r", KeyName::Enter},
    {"\r\n", KeyName::Enter},       {"\r", KeyName::Enter},         {"\n", KeyName::Enter},
    {"\b", KeyName::Backspace},     {"\x7f", KeyName::Backspace},   {"\t", KeyName::Tab},
};

TEST_F(NamedKeys, TheCallersSequencesArriveWholeAsNamedKeys) {
  for (const SequenceCase& c : kSequences) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // The "#" guards both ends of the decoding: a sequence read too short would leave bytes that
    // come before it, and one read too long would swallow it. Typing it all before the call also
    // relies on readKey keeping type-ahead by default.
    line->type(c.bytes + "#");  // typed ahead in one go, the key after it too
    EXPECT_EQ(readKey(s), named(c.name));
    EXPECT_EQ(readKey(s), character('#'));  // nothing of the sequence is left over
  }
}

TEST_F(NamedKeys, ASequenceIsWholeWhenItsRestComesWithinTheWaitAfterItsEsc) {
  remoteAt(10, "\x1b");
  // One millisecond before the wait runs out, so the three bytes still make one key.
  remoteAt(10 + kEscapeWaitMs - 1, "[A");
  EXPECT_EQ(readKey(s), named(KeyName::Up));
  remoteAt(10, "\x1b");
  // The "[" comes in time but must not restart the wait. If it did, "2~" would arrive within the
  // new one and the whole would read as Insert; counted from the ESC it is 1 ms late, so ESC and
  // "[" are given up and "2" and "~" are plain characters.
  remoteAt(10 + kEscapeWaitMs / 2, "[");
  remoteAt(10 + kEscapeWaitMs + 1, "2~");  // too late: the wait runs from the ESC
  EXPECT_EQ(readKey(s), character('2'));  // a sequence cut short names nothing
  EXPECT_EQ(readKey(s), character('~'));
}

TEST_F(NamedKeys, ALoneEscIsEscapeOnceNothingFollowsSoon) {
  remoteAt(10, "\x1b");
  remoteAt(10 + kEscapeWaitMs + 50, "A");
  EXPECT_EQ(readKey(s), named(KeyName::Escape));
  EXPECT_EQ(readKey(s), character('A'));  // not the cursor key ESC A would never be
  // The second ESC settles the first as Escape without any wait, and still opens its own sequence,
  // which gives Down.
  line->type("\x1b\x1b[B");
  EXPECT_EQ(readKey(s), named(KeyName::Escape));
  EXPECT_EQ(readKey(s), named(KeyName::Down));
  // A byte that cannot continue a sequence is handed over as the next key, not lost with the ESC.
  line->type("\x1bx");
  EXPECT_EQ(readKey(s), named(KeyName::Escape));
  EXPECT_EQ(readKey(s), character('x'));
}

TEST_F(NamedKeys, ReportsAndUnknownSequencesArePassedOver) {
  // A cursor position report, an unknown number, a device attributes reply, a bracketed-paste mark
  // and two control bytes: each must be consumed to its final byte, or a stray digit or letter
  // would be returned before the "z".
  line->type("\x1b[25;1R\x1b[99~\x1b[?1;2c\x1b[200~\x01\x1f" "z");
  EXPECT_EQ(readKey(s), character('z'));
}

TEST_F(NamedKeys, LocalCursorAndFunctionKeysAreNamedButF1ToF4AreTheSysOps) {
  const std::pair<int, KeyName> scans[] = {{71, KeyName::Home},   {72, KeyName::Up},      {73, KeyName::PageUp},
                                           {75, KeyName::Left},   {77, KeyName::Right},   {79, KeyName::End},
                                           {80, KeyName::Down},   {81, KeyName::PageDown}, {82, KeyName::Insert},
                                           {83, KeyName::Delete}, {63, KeyName::F5},      {68, KeyName::F10},
                                           {133, KeyName::F11},   {134, KeyName::F12}};
  for (const auto& [scan, name] : scans) {
    // The braces build a two-byte string, NUL and scan code; a plain literal would end at the NUL.
    // 133 and 134 are negative where char is signed, so the reader has to take the code as
    // unsigned.
    localAt(10, std::string{'\0', static_cast<char>(scan)});
    const Key key = readKey(s);
    // Equality passes over the local mark, so the mark needs the check of its own that follows.
    EXPECT_EQ(key, named(name)) << scan;
    EXPECT_TRUE(key.local);
  }
  // F1 falls due first and adds its five minutes, 60 to 65, while the same wait goes on to the DEL
  // at 20 ms.
  localAt(10, std::string{'\0', static_cast<char>(kScanF1)});
  localAt(20, "\x7f");
  EXPECT_EQ(readKey(s), named(KeyName::Backspace));
  EXPECT_EQ(s.timeLeft, 65);  // F1 served, not given
}

TEST_F(NamedKeys, EachWaitChoosesWhetherKeysTypedBeforeItCount) {
  line->type("ab");
  EXPECT_EQ(readKey(s, TypeAhead::Keep), character('a'));
  EXPECT_EQ(readKey(s, TypeAhead::Keep), character('b'));
  // Were the unfinished "ESC [" kept, the "e" arriving later would be taken as its final byte and
  // never be returned.
  line->type("cd\x1b[");  // a sequence begun is dropped with the rest
  remoteAt(10, "e");
  EXPECT_EQ(readKey(s, TypeAhead::Drop), character('e'));
  line->type("fg");
  EXPECT_EQ(getKey(s, TypeAhead::Keep), "f");
  EXPECT_EQ(getKey(s, TypeAhead::Keep), "g");
  line->type("hi");
  remoteAt(10, "j");
  EXPECT_EQ(getKey(s), "j");  // the kit's classic wait drops them, as it always did
}

TEST_F(NamedKeys, KeyIsComparesCharactersInEitherCase) {
  EXPECT_TRUE(character('q').is('Q'));
  EXPECT_TRUE(character('Q').is('q'));
  EXPECT_TRUE(character('?').is('?'));
  EXPECT_FALSE(character('q').is('w'));
  // Only a character key can match; Enter does not answer to the byte that produced it.
  EXPECT_FALSE(named(KeyName::Enter).is('\r'));
  EXPECT_EQ(keyText(named(KeyName::PageDown)), "PageDown");
  EXPECT_EQ(keyText(character('x')), "x");
}

struct LineCase {
  const char* name;
  std::vector<std::string> writes;  // each in one go, the next once the line waits again
  LineInputOptions options;
  std::string line;
  // The exact bytes sent to the caller, cursor moves and bells included, so a change in how the
  // line is redrawn shows here.
  std::string echoed;
};

// The echo of the middle insertion, step by step: "acd", two backspaces for the two Lefts, "bcd"
// to draw the new letter and the tail, two backspaces to return behind the "b", "cd" again as End
// moves over it, then "e". With a limit of 3 and digits only, "12a345" rings at the "a", the "4"
// and the "5". Literals such as "\x7f" "d" are split because "d" would otherwise be read as part
// of the hex escape.
std::vector<LineCase> lineCases() {
  return {
      {"a line typed in one go", {"abc\r"}, {}, "abc", "abc\r\n"},
      {"a pasted line keeps every byte",
       {"a pony | with `$ spots {x}~\r"},
       {},
       "a pony | with `$ spots {x}~",
       "a pony | with `$ spots {x}~\r\n"},
      {"DEL and ^H both take one back", {"abc\x7f\x7f" "d\bx\r"}, {}, "ax", "abc\b \b\b \bd\b \bx\r\n"},
      {"a backspace at the start takes nothing", {"\x7f" "a\r"}, {}, "a", "a\r\n"},
      {"a character put in the middle",
       {"acd", "\x1b[D\x1b[D", "b", "\x1b[F", "e\r"},
       {},
       "abcde",
       "acd\b\bbcd\b\bcde\r\n"},
      {"Home and Delete", {"xabc", "\x1b[H", "\x1b[3~", "\r"}, {}, "abc", "xabc\b\b\b\babc \b\b\b\b\r\n"},
      {"Right moves over what is there", {"ab", "\x1bOH", "\x1bOC", "\x1b[C\x1b[C", "!\r"}, {}, "ab!",
       "ab\b\bab!\r\n"},
      {"the most it takes, and only digits",
       {"12a345\r"},
       {.maxLength = 3, .lowest = '0', .highest = '9'},
       "123",
       "12\a3\a\a\r\n"},
      {"CR LF from a line-mode client is one Enter", {"yes\r\n"}, {}, "yes", "yes\r\n"},
  };
}

TEST_F(NamedKeys, LineInputReadsEveryByteAndEditsTheLine) {
  for (const LineCase& c : lineCases()) {
    SCOPED_TRACE(c.name);
    std::int64_t at = 10;
    // Writes land at 10 ms, 1010 ms and so on, far enough apart for each to be handled before the
    // next.
    for (const std::string& w : c.writes) {
      remoteAt(at, w);
      at += 1000;
    }
    line->sent.clear();
    EXPECT_EQ(lineInput(s, "", c.options), c.line);
    EXPECT_EQ(line->sent, c.echoed);
    EXPECT_EQ(drainRemoteInput(s), "");  // the Enter's LF too
    ts.clock.advance(10'000);
  }
}

TEST_F(NamedKeys, LineInputTakesALineTypedAheadOnlyWhenAskedTo) {
  line->type("ahead\r");
  EXPECT_EQ(lineInput(s, "? ", {.earlier = TypeAhead::Keep}), "ahead");
  // The dropped line goes with its Enter; had that Enter stayed, the input would have ended at
  // once with an empty line.
  line->type("dropped\r");
  remoteAt(10, "kept\r");
  EXPECT_EQ(lineInput(s, "? "), "kept");
}

TEST_F(NamedKeys, ADoorsSysOpKeyAndHotKeyAreServedAtEveryWait) {
  int sysOp = 0, help = 0;
  setSysOpKey(s, 63, [&](Session&) { ++sysOp; });  // F5
  setHotKey(s, character('?'), [&](Session&) { ++help; });
  // 0x3f is 63, F5's scan code, and also the code of "?". Only the NUL before it tells the two
  // apart, so the counts of one each show that neither handler takes the other's key.
  localAt(10, std::string{'\0', '\x3f'});
  remoteAt(20, "?");
  remoteAt(30, "k");
  EXPECT_EQ(readKey(s), character('k'));
  EXPECT_EQ(sysOp, 1);
  EXPECT_EQ(help, 1);
  // The classic wait serves hot keys as well, not just readKey.
  remoteAt(10, "?");
  remoteAt(20, "m");
  EXPECT_EQ(getKey(s), "m");
  EXPECT_EQ(help, 2);
  // Taken off again: F5 is a named key, "?" a character.
  setSysOpKey(s, 63, {});
  setHotKey(s, character('?'), {});
  localAt(10, std::string{'\0', '\x3f'});
  EXPECT_EQ(readKey(s), named(KeyName::F5));
  remoteAt(10, "?");
  EXPECT_EQ(readKey(s), character('?'));
  // One F5 and two "?" from before the removal; the later presses added nothing.
  EXPECT_EQ(sysOp + help, 3);
}

TEST_F(NamedKeys, TheKitsSysOpKeysCanBeTakenOffOrGivenAnotherAction) {
  int mine = 0;
  setSysOpKey(s, kScanF1, {});
  setSysOpKey(s, kScanF2, [&](Session&) { ++mine; });
  localAt(10, std::string{'\0', static_cast<char>(kScanF1)});
  localAt(20, std::string{'\0', static_cast<char>(kScanF2)});
  localAt(30, "x");
  EXPECT_EQ(getKey(s), "x");
  // Neither kit action ran: F1 would have made it 65 and F2 55.
  EXPECT_EQ(s.timeLeft, 60);
  EXPECT_EQ(mine, 1);
}

TEST_F(NamedKeys, ADoorsSysOpKeyPressedDuringAStalledSendIsServedOnceItReturns) {
  int served = 0;
  setSysOpKey(s, 64, [&](Session&) { ++served; });  // F6
  // Set by hand in place of a real stall, so the test covers only the serving afterwards.
  s.line.stalledSysOpKey = 64;  // what the stall watch leaves for after the send
  takeStalledSysOpKey(s);
  EXPECT_EQ(served, 1);
  // Cleared once served, so the same press is not served again.
  EXPECT_EQ(s.line.stalledSysOpKey, 0);
}

struct TimeRulesCase {
  const char* name;
  TimeRules rules;
  std::int16_t timeLeft;
  std::int64_t keyAtMs;  // when the caller's key comes
  bool ends;
  // Compared only in rows where ends is true; elsewhere the key itself is checked.
  WayOutReason reason;
};

TEST_F(NamedKeys, TheDoorsTimeRulesDecideWhenAWaitEndsTheVisit) {
  const TimeRulesCase cases[] = {
      {"the kit's three minutes", {}, 60, 30 * 60'000, true, WayOutReason::Inactivity},
      {"no inactivity limit", {.inactivityMinutes = 0}, 60, 30 * 60'000, false, WayOutReason::Leaving},
      {"a limit of the door's own", {.inactivityMinutes = 40}, 60, 30 * 60'000, false, WayOutReason::Leaving},
      {"the kit's short-visit rule", {}, 2, 30'000, true, WayOutReason::TimeExpired},
      {"a door that lets the last minutes run", {.leastMinutesLeft = 0}, 2, 30'000, false, WayOutReason::Leaving},
      {"but not past the last", {.leastMinutesLeft = 0}, 2, 3 * 60'000, true, WayOutReason::TimeExpired},
  };
  for (const TimeRulesCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each row, since a row may end its visit and each sets its own rules.
    TestSession t;
    t.attachLine();
    t.session.timeRules = c.rules;
    t.session.timeLeft = c.timeLeft;
    // No row that ends the visit expects Leaving, so a hook that never ran would fail the
    // comparison.
    WayOutReason seen = WayOutReason::Leaving;
    t.session.onWayOut = [&](Session&, const WayOut& way) { seen = way.reason; };
    t.clock.after(c.keyAtMs, [&] { t.line->type("k"); });
    Key got;
    EXPECT_EQ(t.ends([&] { got = readKey(t.session); }), c.ends);
    if (c.ends) EXPECT_EQ(seen, c.reason);
    else EXPECT_EQ(got, character('k'));
  }
}

TEST_F(NamedKeys, AnInactivityLimitOfTheDoorsOwnIsWarnedOfOnce) {
  s.timeRules.inactivityMinutes = 5;
  s.timeRules.inactivityWarningMinutes = 2;
  s.timeRules.inactivityWarning = "Still there?";
  const std::int64_t began = ts.clock.monotonicMillis();
  std::int64_t warnedAt = -1;
  std::int64_t endedAt = -1;
  s.onWayOut = [&](Session&, const WayOut&) { endedAt = ts.clock.monotonicMillis() - began; };
  line->sent.clear();
  // One probe a second for just under ten minutes, well past the expected end. The first probe to
  // find the text sets warnedAt, which can therefore be up to a second late.
  for (std::int64_t ms = 1000; ms < 10 * 60 * 1000; ms += 1000)
    ts.clock.after(ms, [&, ms] {
      if (warnedAt < 0 && line->sent.find("Still there?") != std::string::npos) warnedAt = ms;
    });
  EXPECT_TRUE(ends([&] { (void)readKey(s); }));
  // Minutes counted as the caller's minutes fall: the warning after the third fall, the
  // end after the fifth.
  EXPECT_GT(warnedAt, 2 * 60 * 1000);
  // The first minute may fall at any point up to 60 s after the start, so the third falls more
  // than two and at most three minutes in; the extra second is the probe's.
  EXPECT_LE(warnedAt, 3 * 60 * 1000 + 1000);
  EXPECT_GT(endedAt, 4 * 60 * 1000);
  EXPECT_LE(endedAt, 5 * 60 * 1000 + 1000);  // and the second its message stands on the local screen
  const std::size_t first = line->sent.find("\a\r\nStill there?\r\n");
  EXPECT_NE(first, std::string::npos);
  // The match starts at the bell, three bytes before the text, so searching from five bytes on
  // begins inside the first warning and can find only a second one.
  EXPECT_EQ(line->sent.find("Still there?", first + 5), std::string::npos);
}

}  // namespace
}  // namespace tavrin
