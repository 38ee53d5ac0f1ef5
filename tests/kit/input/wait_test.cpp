// Waits that must not spin and discards that must end, whatever the caller's line does.
#include "kit/input/wait.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "kit/comm/fd_line.h"
#include "tavrin/shared_files.h"
#include "tavrin/keys.h"
#include "tavrin/testing/fakes.h"
#include "support/host_files.h"

namespace tavrin {
namespace {

struct SocketLine {
  SocketLine() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    door = sv[0];
    peer = sv[1];
  }
  ~SocketLine() {
    if (door >= 0) ::close(door);
    hangUp();
  }
  void hangUp() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  int door = -1, peer = -1;
};

struct PollingSession {
  PollingSession() : s(clock, console) {
    s.kitTrue = 1;
    s.crlf = "\r\n";
    s.output.screen.initLocalScreen();
    s.line.comm.attach(std::make_unique<StdioLine>(line.door, line.door));
    s.line.comm.commSetCarrierWatch(2);
    s.line.comm.enableCarrierEvent(true);
  }
  std::int64_t elapsed(std::int64_t since) { return clock.monotonicMillis() - since; }

  SocketLine line;
  test::PollingClock clock;
  test::FakeConsole console;
  Session s;
};

TEST(LocalPause, UnreadInputOrAHangUpOnTheLineNeverWakesItOverAndOver) {
  PollingSession unread;  // the caller types during the closing pause: nobody reads it
  ASSERT_EQ(::write(unread.line.peer, "abc", 3), 3);
  std::int64_t start = unread.clock.monotonicMillis();
  localPause(unread.s, 1000);
  EXPECT_EQ(unread.elapsed(start), 1000);
  EXPECT_EQ(unread.clock.instantWakes, 0);
  ASSERT_TRUE(unread.s.line.comm.line()->charWaiting());  // the bytes are still there
  EXPECT_EQ(unread.s.line.comm.line()->readChar(), 'a');

  PollingSession hungUp;  // the caller dropped; F3's two seconds still pass as two seconds
  hungUp.line.hangUp();
  start = hungUp.clock.monotonicMillis();
  localPause(hungUp.s, 2000);
  EXPECT_EQ(hungUp.elapsed(start), 2000);
  EXPECT_EQ(hungUp.clock.instantWakes, 0);
}

// Takes the line's bytes into `got`, a share at a time; the pause ends once an R came.
LineReader readerInto(std::string& got, std::size_t share = 1 << 16) {
  return [&got, share](Line& line) {
    for (std::size_t n = 0; n < share; ++n) {
      if (!got.empty() && got.back() == 'R') return LineTaken::Done;
      if (!line.charWaiting()) return LineTaken::Waiting;
      got += static_cast<char>(line.readChar());
    }
    return LineTaken::More;
  };
}

TEST(LocalPause, APauseThatEndsOnALineByteSeesTheHangUpAndWaitsOutItsTime) {
  PollingSession d;
  d.line.hangUp();
  const std::int64_t start = d.clock.monotonicMillis();
  std::string reply;
  localPause(d.s, 1000, readerInto(reply));
  EXPECT_TRUE(d.s.line.comm.line()->carrierLost());
  EXPECT_EQ(d.elapsed(start), 1000);
  EXPECT_EQ(d.clock.instantWakes, 0);

  PollingSession answered;
  ASSERT_EQ(::write(answered.line.peer, "\x1b[1;1R", 6), 6);
  const std::int64_t begun = answered.clock.monotonicMillis();
  std::string answer;
  localPause(answered.s, 1000, readerInto(answer));
  EXPECT_EQ(answered.elapsed(begun), 0);  // the answer ends it at once
  EXPECT_EQ(answer, "\x1b[1;1R");
}

// A reader that always has more (a flood) is asked again and again, but the pause still
// ends at its time: the clock is looked at between the shares.
TEST(LocalPause, AReaderWithMoreToTakeNeverHoldsThePausePastItsTime) {
  PollingSession d;
  int calls = 0;
  const std::int64_t start = d.clock.monotonicMillis();
  localPause(d.s, 1000, [&](Line&) {
    ++calls;
    d.clock.fake.advance(7);  // a share takes its time
    return LineTaken::More;
  });
  EXPECT_GE(d.elapsed(start), 1000);
  EXPECT_LT(d.elapsed(start), 1007);
  EXPECT_EQ(calls, 143);
}

// A key typed before a pause began does not end it; one pressed while it runs does. The
// waiting key is still the one getKey's type-ahead discard drops.
TEST(LocalPause, OnlyAKeyPressedWhileItRunsEndsIt) {
  test::TestSession t;
  Session& s = t.session;
  s.timeLeft = 60;
  t.console.press("a");
  std::int64_t start = t.clock.monotonicMillis();
  localPause(s, 1000);
  EXPECT_EQ(t.clock.monotonicMillis() - start, 1000);
  localPause(s, 1000);  // still waiting, still not ending a pause
  EXPECT_EQ(t.clock.monotonicMillis() - start, 2000);

  t.clock.after(300, [&] { t.console.press("b"); });
  start = t.clock.monotonicMillis();
  localPause(s, 1000);
  EXPECT_EQ(t.clock.monotonicMillis() - start, 300);
  // getKey drops one key typed ahead, the oldest: "a"; "b" is the caller's answer.
  EXPECT_EQ(getKey(s), "b");
}

// One key typed ahead of the error routine's waits: the six one-second retries still take
// their time, so a file back within them is opened.
TEST(LocalPause, AKeyTypedAheadDoesNotHurryTheErrorRoutinesRetries) {
  test::HostFixture h;
  h.t.console.press(" ");
  h.t.clock.after(4500, [&] { h.put("LATE.DAT", "here\r\n"); });
  const std::int64_t start = h.t.clock.monotonicMillis();
  const int number = h.s.files.freeFile();
  EXPECT_FALSE(h.ends([&] { openWithRetry(h.s, h.dir / "LATE.DAT", number, OpenKind::Input); }));
  EXPECT_EQ(h.t.clock.monotonicMillis() - start, 5000);
  EXPECT_TRUE(h.s.files.isOpen(number));
  EXPECT_EQ(h.s.exit.fileRetryCount, 0);
  EXPECT_FALSE(h.has("TAVRIN.ERR"));
}

// A caller whose terminal never stops sending.
class EndlessLine final : public Line {
 public:
  bool charWaiting() override { return true; }
  std::uint8_t readChar() override {
    if (++reads > (std::int64_t{64} << 20)) throw std::runtime_error("the discard never ends");
    return 'x';
  }
  void send(std::string_view) override {}
  bool carrierLost() const override { return false; }
  void setDtr(bool) override {}
  void close() override {}
  int waitFd() const override { return -1; }
  std::int64_t reads = 0;
};

TEST(GetKey, ACallerWhoNeverStopsSendingCannotHoldTheTypeAheadDiscardForEver) {
  test::TestSession t;
  auto endless = std::make_unique<EndlessLine>();
  EndlessLine& line = *endless;
  t.session.line.comm.attach(std::move(endless));
  t.session.line.comm.commSetCarrierWatch(2);
  t.session.line.comm.enableCarrierEvent(true);
  t.session.timeLeft = 60;
  t.console.press("a");  // type-ahead: dropped
  t.console.press("b");
  EXPECT_EQ(getKey(t.session), "b");
  EXPECT_EQ(line.reads, std::int64_t{4} << 20);
  // With no local key the flood is read key by key: its first ordinary byte is the key.
  EXPECT_EQ(getKey(t.session), "x");
}

}  // namespace
}  // namespace tavrin
