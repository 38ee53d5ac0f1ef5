/*
 * Checks how openCommPort turns the session's port settings into a request, and what it writes
 * back. Most tests swap in an opener that records the request and answers for the driver, so no
 * device is touched. The OpenSystemLine tests call the real opener instead, for driver mode in a
 * forked child whose standard descriptors are a socket.
 */
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/comm/comm.h"
#include "kit/comm/line_room.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

struct Opened {
  CommOpenRequest request;
  int calls = 0;
};

// A port opener that records the request and answers like a present driver or UART.
struct OpenPortTest : ::testing::Test {
  void useFake(std::int16_t fossilReply, bool giveLine = true) {
    s.line.comm.setOpener([this, fossilReply, giveLine](const CommOpenRequest& r, std::int16_t& irq) {
      opened.request = r;
      ++opened.calls;
      // irq carries the driver's answer back: kFossilSignature means present, any other value
      // absent. For a UART it is left as the session had it.
      if (r.fossil) irq = fossilReply;
      // A null line plays the device that could not be opened.
      return giveLine ? std::unique_ptr<Line>(new test::RecordingLine) : std::unique_ptr<Line>();
    });
  }
  // True means the session ended inside the call, so a successful opening is EXPECT_FALSE(open()).
  bool open() {
    return ts.ends([&] {
      openCommPort(s, s.commPort, s.commIrq, s.commBaud, s.commBaudOverride, s.fossilMode,
                   s.handshakeType);
    });
  }
  test::TestSession ts;
  Session& s = ts.session;
  Opened opened;
};

TEST_F(OpenPortTest, FossilAboveTopSpeedKeepsTheDriversSpeedAndNoHandshake) {
  useFake(kFossilSignature);
  // 57600 is above the driver's top speed, so 0 is requested, which leaves the speed alone.
  // Handshake 3 is dropped too, and irq 5 gives way to the signature; the session's own fields
  // change with the request.
  s.commPort = 2, s.commBaud = 57600, s.fossilMode = 1, s.handshakeType = 3, s.commIrq = 5;
  EXPECT_FALSE(open());
  EXPECT_EQ(opened.request.speed, 0);
  EXPECT_EQ(opened.request.handshake, 0);
  EXPECT_EQ(opened.request.port, 2);
  EXPECT_EQ(opened.request.dataBits, 8);
  EXPECT_EQ(opened.request.parity, 0);
  EXPECT_EQ(s.commBaud, 0);
  EXPECT_EQ(s.handshakeType, 0);
  EXPECT_EQ(s.commIrq, kFossilSignature);
  EXPECT_EQ(s.line.comm.carrierWatchMode, 2);
  EXPECT_TRUE(s.line.comm.isOpen());
}

TEST_F(OpenPortTest, OverrideWinsInBothModes) {
  for (std::int16_t fossil : {0, 1}) {
    // Each round gets its own session, so nothing from the driver round carries over to the other.
    test::TestSession t;
    Session& ss = t.session;
    CommOpenRequest seen;
    ss.line.comm.setOpener([&](const CommOpenRequest& r, std::int16_t& irq) {
      seen = r;
      irq = kFossilSignature;
      return std::unique_ptr<Line>(new test::RecordingLine);
    });
    ss.commPort = 1, ss.commBaud = 2400, ss.commBaudOverride = 19200, ss.fossilMode = fossil;
    ss.handshakeType = 2;
    EXPECT_FALSE(t.ends([&] {
      openCommPort(ss, ss.commPort, ss.commIrq, ss.commBaud, ss.commBaudOverride, ss.fossilMode,
                   ss.handshakeType);
    }));
    EXPECT_EQ(seen.speed, 19200);
    // The override decides the speed either way, 19200 over 2400, but the handshake reaches only a
    // UART.
    EXPECT_EQ(seen.handshake, fossil ? 0 : 2);
  }
  useFake(0);
  s.commPort = 1, s.commBaud = 115200, s.commBaudOverride = 0, s.fossilMode = 0;
  s.handshakeType = 1, s.commIrq = 7;
  EXPECT_FALSE(open());
  EXPECT_EQ(opened.request.speed, 115200);  // UART speeds pass unchanged
  EXPECT_EQ(opened.request.handshake, 1);
  EXPECT_EQ(s.commIrq, 7);
}

TEST_F(OpenPortTest, FossilThatDoesNotAnswerEndsStartUp) {
  // The opener does hand over a line here; the missing signature alone must end the start-up.
  useFake(0);
  s.commPort = 1, s.commBaud = 9600, s.fossilMode = 1;
  EXPECT_TRUE(open());
}

TEST_F(OpenPortTest, SerialDeviceThatCannotBeOpenedEndsStartUp) {
  useFake(0, false);
  s.commPort = 3, s.commBaud = 9600, s.fossilMode = 0;
  EXPECT_TRUE(open());
}

TEST_F(OpenPortTest, TheEventIsArmedAfterOpening) {
  useFake(kFossilSignature);
  s.commPort = 1, s.commBaud = 38400, s.fossilMode = 1;
  ASSERT_FALSE(open());
  // The cast holds because useFake's opener made this line. The loss is set only after opening, so
  // the session can end below only if openCommPort armed the event.
  static_cast<test::RecordingLine*>(s.line.comm.line())->lost = true;
  EXPECT_TRUE(ts.ends([&] { commCharWaiting(s); }));
}

// The system opener in a child whose standard descriptors are a socket (driver mode).
int systemFossilOpen(std::int32_t speed, bool closeStdout) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(sv[0], 0);
    dup2(sv[0], 1);
    if (closeStdout) ::close(1);
    CommOpenRequest r{1, 8, 0, speed, 0, 1, {}, nullptr, 0, 1, false, {}};
    // 77 is neither the signature nor 0, so an irq the opener never set shows up as exit code 11.
    std::int16_t irq = 77;
    auto line = Comm::openSystemLine(r, irq);
    if (line) line->send("ok");
    // 0 is a driver with its line, 1 a driver without one, 10 no driver and no line, 11 anything
    // else.
    _exit(irq == kFossilSignature ? (line ? 0 : 1) : (irq == 0 && !line ? 10 : 11));
  }
  ::close(sv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  char buf[2] = {};
  // Only a child that ended with 0 has sent "ok". If it did not arrive, 99 << 8 builds a wait
  // status from which WEXITSTATUS below takes 99.
  if (WEXITSTATUS(status) == 0 && read(sv[1], buf, 2) != 2) status = 99 << 8;
  ::close(sv[1]);
  return WEXITSTATUS(status);
}

TEST(OpenSystemLine, DriverModeAnswersWhenBothStandardDescriptorsAreOpen) {
  EXPECT_EQ(systemFossilOpen(38400, false), 0);
  EXPECT_EQ(systemFossilOpen(0, false), 0);
  EXPECT_EQ(systemFossilOpen(14400, false), 10);  // not a driver speed
  EXPECT_EQ(systemFossilOpen(9600, true), 10);    // no driver
}

TEST(OpenSystemLine, PortsOutsideComOneToFourGiveNoSerialLine) {
  std::int16_t irq = 0;
  // 0x300 is neither a port number nor a known base address, and 9 is beyond the four ports.
  EXPECT_EQ(Comm::openSystemLine(CommOpenRequest{0x300, 8, 0, 9600, 0, 0, {}, nullptr, 0, 1, false, {}}, irq), nullptr);
  EXPECT_EQ(Comm::openSystemLine(CommOpenRequest{9, 8, 0, 9600, 0, 0, {}, nullptr, 0, 1, false, {}}, irq), nullptr);
}

}  // namespace
}  // namespace tavrin
