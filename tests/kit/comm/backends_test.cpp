/*
 * Runs the caller's line back ends over real kernel objects: socket pairs, pipes and
 * pseudo-terminals, with the test holding the far end. Most tests put a StdioLine or SerialLine on
 * one descriptor of an Fds, feed and drain the other with write and readPeer, then check bytes,
 * carrier state or terminal settings. Where a process must die or be signalled, a forked child
 * owns the line and the parent judges by the wait status and by the terminal it still holds open.
 * The SerialDevice tests need no line: they check how a port number or a TAVRIN.TTY map leads to a
 * device path.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kit/comm/comm.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"
#include "kit/comm/fd_line.h"
#include "tavrin/keys.h"
#include "tavrin/errors.h"
#include "platform/signals.h"
#include "tavrin/testing/fakes.h"

namespace tavrin {
namespace {

// Owns both ends of a pair; -1 marks an end that is already closed. A test that closes an end
// itself must store -1 there, or the destructor closes that number a second time, when it may
// belong to another file.
struct Fds {
  int a = -1, b = -1;
  ~Fds() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void closeB() {
    ::close(b);
    b = -1;
  }
};

Fds socketPair() {
  Fds f;
  int sv[2];
  // An EXPECT, since gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  f.a = sv[0];
  f.b = sv[1];
  return f;
}

// master in a, slave in b
Fds ptyPair() {
  Fds f;
  EXPECT_EQ(openpty(&f.a, &f.b, nullptr, nullptr, nullptr), 0);
  return f;
}

// Never waits: it stops at the first moment the line has nothing. Callers use waitReadable first
// when the bytes may still be on their way.
std::string readAll(Line& line) {
  std::string got;
  while (line.charWaiting()) got += static_cast<char>(line.readChar());
  return got;
}

// Reads from fd until n bytes came or nothing more arrives for a while.
std::string readPeer(int fd, std::size_t n, int quietMs = 2000) {
  // The quiet time starts anew with each poll, so a slow but steady peer is read to the end. The
  // result may be longer than n, because one read takes up to 4096 bytes whatever is still wanted.
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quietMs) <= 0) break;
    ssize_t r = read(fd, buf, sizeof buf);
    // Zero is the end of the stream and a negative value an error; either way the caller gets what
    // came before it.
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Waits until the line has something (the peer's bytes travel through the kernel).
bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up counts as readable too, since poll reports it without being asked.
  return poll(&p, 1, 2000) > 0;
}

std::string allBytes() {
  std::string bytes;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end. The text holds NUL, ^C, XON and XOFF, the bytes a terminal or a C string would swallow.
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

struct BackEnds : ::testing::Test {
  // Sending to a peer that has closed raises SIGPIPE, whose default action would kill the whole
  // test program; ignored, it becomes a write error the line can see. Forked children inherit
  // this.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(BackEnds, DriverModeOverASocketCarriesBytesBothWaysAndSeesTheEnd) {
  Fds f = socketPair();
  StdioLine line(f.a, f.a);
  EXPECT_FALSE(line.charWaiting());
  EXPECT_EQ(line.waitFd(), f.a);
  ASSERT_EQ(write(f.b, allBytes().data(), 256), 256);
  ASSERT_TRUE(waitReadable(f.a));
  EXPECT_EQ(readAll(line), allBytes());
  line.send(allBytes());
  EXPECT_EQ(readPeer(f.b, 256), allBytes());
  EXPECT_FALSE(line.carrierLost());
  f.closeB();
  EXPECT_FALSE(line.charWaiting());
  EXPECT_TRUE(line.carrierLost());
  // With the carrier gone there is nothing left to wait on, and poll skips a negative descriptor.
  EXPECT_EQ(line.waitFd(), -1);
}

TEST_F(BackEnds, BytesSentBeforeTheHangUpAreStillRead) {
  Fds f = socketPair();
  StdioLine line(f.a, f.a);
  ASSERT_EQ(write(f.b, "bye", 3), 3);
  // The close comes before the first read, so the three bytes and the end of the stream are both
  // pending. The bytes must come out before the loss is reported.
  f.closeB();
  EXPECT_EQ(readAll(line), "bye");
  EXPECT_TRUE(line.carrierLost());
}

TEST_F(BackEnds, ALongTextIsCutOffWhenThePeerGoesAndTheHandlerRunsAtOnce) {
  Fds f = socketPair();
  test::TestSession ts;
  Session& s = ts.session;
  s.line.comm.attach(std::make_unique<StdioLine>(f.a, f.a));
  s.line.comm.commSetCarrierWatch(2);
  s.line.comm.enableCarrierEvent(true);
  // 8 MiB is far more than a socket buffer holds, so commSend is still busy when the peer leaves.
  const std::string text(8 << 20, 'x');
  std::size_t peerGot = 0;
  std::thread peer([&] {
    // readPeer stops at the first read that reaches 100,000, so the peer takes at most 99,999 +
    // 4096 = 104,095 bytes before it closes.
    peerGot = readPeer(f.b, 100'000).size();
    f.closeB();
  });
  EXPECT_TRUE(ts.ends([&] { commSend(s, text); }));
  // The join must precede the checks below: until then the thread may still be writing peerGot.
  peer.join();
  EXPECT_TRUE(s.exit.exitStarted);
  EXPECT_GE(peerGot, 100'000u);
  EXPECT_LT(peerGot, text.size());
}

TEST_F(BackEnds, SendOnANonBlockingDescriptorWaitsForRoom) {
  Fds f = socketPair();
  // On such a descriptor a write to a full buffer fails with EAGAIN. The line must take that as
  // "wait for room", neither as a lost carrier nor as bytes sent; 2 MiB makes sure the buffer
  // fills.
  fcntl(f.a, F_SETFL, fcntl(f.a, F_GETFL) | O_NONBLOCK);
  StdioLine line(f.a, f.a);
  const std::string text(2 << 20, 'y');
  std::string got;
  std::thread peer([&] { got = readPeer(f.b, text.size()); });
  line.send(text);
  peer.join();
  EXPECT_FALSE(line.carrierLost());
  EXPECT_EQ(got.size(), text.size());
}

// The door never waits in a read or a write of the caller's line, yet the host's own
// descriptors keep their blocking mode: the host goes on using them after the visit.
TEST_F(BackEnds, ThePipesAndTerminalOfTheHostStayBlocking) {
  Fds pty = ptyPair();
  int toDoor[2], fromDoor[2];
  ASSERT_EQ(pipe(toDoor), 0);
  ASSERT_EQ(pipe(fromDoor), 0);
  struct Case {
    const char* name;
    int in, out, feed, drain;
  };
  // The pseudo-terminal is one descriptor for both directions, the pipes are two separate ones;
  // feed and drain are the host's side of each.
  for (const Case& c : {Case{"pty", pty.b, pty.b, pty.a, pty.a}, Case{"pipes", toDoor[0], fromDoor[1], toDoor[1], fromDoor[0]}}) {
    {
      // The inner block ends the line before the flags are checked, so they are seen as the host
      // finds them after the visit.
      StdioLine line(c.in, c.out);
      EXPECT_FALSE(line.charWaiting()) << c.name;  // nothing there: no wait either
      ASSERT_EQ(write(c.feed, "k", 1), 1);
      ASSERT_TRUE(waitReadable(c.in));
      EXPECT_EQ(readAll(line), "k") << c.name;
      line.send("screen");
      EXPECT_EQ(readPeer(c.drain, 6), "screen") << c.name;
      EXPECT_FALSE(line.carrierLost()) << c.name;
    }
    // O_NONBLOCK belongs to the open file, not to the descriptor number, so a flag left set here
    // would also reach the host's own copies.
    EXPECT_EQ(fcntl(c.in, F_GETFL) & O_NONBLOCK, 0) << c.name;
    EXPECT_EQ(fcntl(c.out, F_GETFL) & O_NONBLOCK, 0) << c.name;
  }
  for (int fd : {toDoor[0], toDoor[1], fromDoor[0], fromDoor[1]}) ::close(fd);
}

TEST_F(BackEnds, SetDtrOffShutsASocketDown) {
  Fds f = socketPair();
  StdioLine line(f.a, f.a);
  line.setDtr(false);
  // The near side knows of the loss at once, with no read in between.
  EXPECT_TRUE(line.carrierLost());
  char c;
  EXPECT_EQ(read(f.b, &c, 1), 0);  // the peer sees the end
}

TEST_F(BackEnds, DriverModeOnAPtyIsRawForTheVisitAndRestoredExactly) {
  Fds f = ptyPair();
  termios before{};
  ASSERT_EQ(tcgetattr(f.b, &before), 0);
  {
    StdioLine line(f.b, f.b);
    termios raw{};
    ASSERT_EQ(tcgetattr(f.b, &raw), 0);
    // Each mask must be wholly clear. ICANON would hold input back until a newline, ISIG would
    // turn ^C into a signal, IXON would swallow ^S and ^Q, and OPOST could put a CR before each
    // NL.
    EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON));
    EXPECT_FALSE(raw.c_oflag & OPOST);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    // Output is not translated, nor is input: CR, ^C, NL and 8-bit bytes come through.
    line.send("a\nb\r\xe9");
    EXPECT_EQ(readPeer(f.a, 5), "a\nb\r\xe9");
    // Each byte trips one cooked setting: ICRNL would change the CR, ISIG would act on ^C and ^Z,
    // and ISTRIP would cut 0xff to 0x7f.
    const std::string in = "\r\x03\n\x1a\xff";
    ASSERT_EQ(write(f.a, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    ASSERT_TRUE(waitReadable(f.b));
    EXPECT_EQ(readAll(line), in);
    // Silence is the expected answer here, so 50 ms replaces the usual two seconds.
    EXPECT_EQ(readPeer(f.a, 1, 50), "");  // no echo
    line.close();
    termios after{};
    ASSERT_EQ(tcgetattr(f.b, &after), 0);
    // The whole structure is compared, control characters and speeds included. Both copies start
    // zeroed, so bytes that tcgetattr leaves alone cannot differ.
    EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
    // Raw again, then the destructor puts it back too.
  }
  {
    StdioLine line(f.b, f.b);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(f.b, &after), 0);
  EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
}

TEST_F(BackEnds, DriverModeOnAPtySeesTheHangUp) {
  Fds f = ptyPair();
  StdioLine line(f.b, f.b);
  ::close(f.a);
  // The master was closed by hand just above; -1 keeps the destructor away from it.
  f.a = -1;
  EXPECT_FALSE(line.charWaiting());
  EXPECT_TRUE(line.carrierLost());
  line.send("lost");  // nothing to send to, no hang
  EXPECT_TRUE(line.carrierLost());
}

TEST_F(BackEnds, TerminalSettingsComeBackWhenTheProcessDiesOnAFault) {
  Fds f = ptyPair();
  termios before{};
  ASSERT_EQ(tcgetattr(f.b, &before), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The line is never deleted, and abort runs no destructors, so the settings can come back only
    // through something that acts on the fault itself.
    static StdioLine* line = new StdioLine(f.b, f.b);
    (void)line;
    std::abort();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The child must still die of the signal; a clean-up that turned the fault into a normal exit
  // would fail here.
  EXPECT_TRUE(WIFSIGNALED(status));
  termios after{};
  ASSERT_EQ(tcgetattr(f.b, &after), 0);
  EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
}

TEST_F(BackEnds, SerialLineSettingsComeBackWhenTheProcessDiesOnAFault) {
  Fds f = ptyPair();
  termios before{};
  ASSERT_EQ(tcgetattr(f.b, &before), 0);
  // The child opens the same slave again by name. Settings belong to the terminal, not to a
  // descriptor, so the parent sees through f.b what the child left behind.
  const std::string device = ptsname(f.a);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static auto line = SerialLine::open(device, 57600, 3);
    // A failed open exits normally, which the WIFSIGNALED check rejects; otherwise untouched
    // settings would pass for restored ones.
    if (!line) _exit(3);
    std::abort();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  termios after{};
  ASSERT_EQ(tcgetattr(f.b, &after), 0);
  EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
}

TEST_F(BackEnds, SerialModeOnAPtyIsRaw8N1AndCarriesEveryByte) {
  Fds f = ptyPair();
  const std::string device = ptsname(f.a);
  auto line = SerialLine::open(device, 9600, 0);
  ASSERT_NE(line, nullptr);
  int fd = line->waitFd();
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // No PARENB and no CSTOPB mean no parity and one stop bit. CLOCAL must be clear for the modem's
  // hang-up to be noticed, and HUPCL clear so that closing the device does not drop DTR.
  EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CLOCAL | HUPCL | CRTSCTS));
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL));
  EXPECT_FALSE(t.c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

  ASSERT_EQ(write(f.a, allBytes().data(), 256), 256);
  ASSERT_TRUE(waitReadable(fd));
  // The 256 bytes may arrive in pieces, so reading goes on until all are there or two seconds pass
  // with none. XON and XOFF are among them and survive because handshake 0 leaves IXON off.
  std::string got;
  while (got.size() < 256 && waitReadable(fd)) got += readAll(*line);
  EXPECT_EQ(got, allBytes());
  line->send(allBytes());
  EXPECT_EQ(readPeer(f.a, 256), allBytes());

  ::close(f.a);
  f.a = -1;
  EXPECT_FALSE(line->charWaiting());
  EXPECT_TRUE(line->carrierLost());
}

TEST_F(BackEnds, SerialHandshakeAndSpeed) {
  struct Case {
    std::int16_t handshake;
    bool xonxoff, rtscts;
  };
  // The handshake is a set of bits: 1 is XON/XOFF, 2 is RTS/CTS, 3 both. 7 has a further bit set
  // and still gives just those two.
  for (Case c : {Case{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true},
                 {7, true, true}}) {
    Fds f = ptyPair();
    termios t{};
    tcgetattr(f.b, &t);
    // The terminal is put at 2400 beforehand, so that opening with speed 0 has a known speed to
    // keep.
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    tcsetattr(f.b, TCSANOW, &t);
    auto line = SerialLine::open(ptsname(f.a), 0, c.handshake);  // 0 keeps the speed
    ASSERT_NE(line, nullptr);
    tcgetattr(line->waitFd(), &t);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff) << c.handshake;
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff) << c.handshake;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts) << c.handshake;
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  }
}

TEST_F(BackEnds, SerialDeviceThatCannotBeOpenedGivesNoLine) {
  EXPECT_EQ(SerialLine::open("/nonexistent/ttyS9", 9600, 0), nullptr);
  // This path does open, so only a check that it is a terminal can refuse it.
  EXPECT_EQ(SerialLine::open("/dev/null", 9600, 0), nullptr);  // no terminal
}

TEST(SerialDevice, ComPortsAndBaseAddresses) {
  EXPECT_EQ(serialDeviceFor(1), "/dev/ttyS0");
  EXPECT_EQ(serialDeviceFor(4), "/dev/ttyS3");
  // Values 1 to 4 are port numbers, larger ones the UART's base address. The addresses do not fall
  // in port order: 0x2F8 is the second port, 0x3E8 the third.
  EXPECT_EQ(serialDeviceFor(0x3F8), "/dev/ttyS0");
  EXPECT_EQ(serialDeviceFor(0x2F8), "/dev/ttyS1");
  EXPECT_EQ(serialDeviceFor(0x3E8), "/dev/ttyS2");
  EXPECT_EQ(serialDeviceFor(0x2E8), "/dev/ttyS3");
  for (std::int16_t p : {0, 5, 0x300, -1}) EXPECT_EQ(serialDeviceFor(p), "") << p;
}

TEST(SerialDevice, OpenFailuresInWords) {
  struct Case {
    int err;
    const char* says;
  };
  for (Case c : {Case{ENOENT, "no such device"}, {ENODEV, "no such device"}, {ENXIO, "no such device"},
                 {EIO, "no such device"}, {EACCES, "permission denied"}, {EPERM, "permission denied"},
                 {EBUSY, "busy"}, {ENOTTY, "not a terminal"}})
    EXPECT_EQ(serialOpenCause(c.err), c.says) << c.err;
}

// TAVRIN.TTY in the door's directory names a port's device; ports it leaves out keep the
// default.
TEST(SerialDevice, ThePortMapNamesDevices) {
  struct Case {
    const char* map;
    std::int16_t port;
    const char* path;
    const char* namedBy;
    bool problem;
  };
  for (const Case& c : {Case{"COM1 /dev/ttyUSB0\r\n", 1, "/dev/ttyUSB0", "TAVRIN.TTY line 1", false},
                        {"# modems\r\n\r\ncom2=/dev/ttyACM0  \r\n", 0x2F8, "/dev/ttyACM0", "TAVRIN.TTY line 3", false},
                        {"COM1 /dev/ttyUSB0\n", 2, "/dev/ttyS1", "the default", false},
                        {"COM7\t/dev/serial/by-id/usb-x\n", 7, "/dev/serial/by-id/usb-x", "TAVRIN.TTY line 1", false},
                        {"COM1 ttyUSB0\n", 1, "", "TAVRIN.TTY line 1", true},
                        {"COM1\n", 1, "", "TAVRIN.TTY line 1", true},
                        {"COM12 /dev/ttyUSB1\nCOM1 /dev/ttyUSB0\n", 1, "/dev/ttyUSB0", "TAVRIN.TTY line 2", false},
                        {"", 5, "", "the default", false}}) {
    SCOPED_TRACE(c.map);
    // mkdtemp writes the final name into this array, so each round needs a fresh writable copy.
    char tmpl[] = "/tmp/pwmapXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
      // The stream is a temporary, so the file is flushed and closed before serialDeviceFor reads
      // it.
      std::ofstream(dir + "/tavrin.tty", std::ios::binary) << c.map;  // found ignoring case
    }
    const SerialDevice d = serialDeviceFor(dir, c.port);
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.namedBy, c.namedBy);
    EXPECT_EQ(!d.problem.empty(), c.problem) << d.problem;
    std::filesystem::remove_all(dir);
  }
}

// A child waits for a key in driver mode on a socket; the parent signals it once it is
// waiting (or sending into a full socket). The visit must end through the carrier-loss way.
int runChildAndSignal(int sig, bool whileSending) {
  Fds f = socketPair();
  pid_t pid = fork();
  if (pid == 0) {
    // Must come before the "r" goes out: the parent signals as soon as it sees that byte, and a
    // signal without a handler would simply kill the child.
    installSignalHandlers();
    SystemClock clock;
    test::FakeConsole console;
    Session s(clock, console);
    s.kitTrue = 1;
    s.timeLeft = 60;
    s.line.comm.attach(std::make_unique<StdioLine>(f.a, f.a));
    s.line.comm.commSetCarrierWatch(2);
    s.line.comm.enableCarrierEvent(true);
    try {
      commSend(s, "r");
      // The parent reads once, at most 4096 bytes, and then drains no more, so 16 MiB leaves the
      // child waiting for room when the signal comes.
      if (whileSending) commSend(s, std::string(16 << 20, 'z'));
      else getKey(s);
    } catch (const SessionEnd&) {
      // Exit code 0 needs both the started exit and the noted hang-up. 2 is an end for another
      // reason, 3 a call that returned without ending the session, 4 and 5 are foreign exceptions.
      _exit(s.exit.exitStarted && hangupRequested() ? 0 : 2);
    } catch (const std::exception& e) {
      fprintf(stderr, "child: %s\n", e.what());
      _exit(4);
    } catch (...) {
      _exit(5);
    }
    _exit(3);
  }
  // The first bytes show the child under way (a big text may go out with the "r").
  EXPECT_EQ(readPeer(f.b, 1).substr(0, 1), "r");
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by the signal itself is kept apart from the exit codes: an unhandled SIGTERM, number 15,
  // gives 115.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(BackEnds, HangUpAndTermSignalsEndTheVisitAsALostCarrier) {
  for (int sig : {SIGHUP, SIGTERM}) {
    EXPECT_EQ(runChildAndSignal(sig, false), 0) << sig;
    EXPECT_EQ(runChildAndSignal(sig, true), 0) << sig;
  }
}

}  // namespace
}  // namespace tavrin
