// The real door on a serial line: a pty stands in for the device (named in TAVRIN.TTY, so
// no real device of the machine is touched), and the preloaded modem shim gives it modem
// lines where a row needs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/comm/line_settings.h"
#include "support/door_run.h"
#include "support/serial_stand_in.h"

namespace tavrin::test {
namespace {

constexpr const char* kF1 = "\x1bOP";
constexpr const char* kF3 = "\x1bOR";
constexpr const char* kF4 = "\x1bOS";

PtyOptions serialDoorOptions(const DoorDir& dir) {
  PtyOptions o = xtermTerminal();
  o.workingDirectory = dir.host.string();
  o.raw = true;
  return o;
}

PtyProcess startSerialDoor(const DoorDir& dir, const PtyOptions& o, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"/CP" + dir.door.string(), "/N1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return PtyProcess::exec(PARWICK_BINARY, args, o);
}

int exitCodeOf(PtyProcess& door) {
  const auto status = door.waitForExit(kDoorWait);
  return status && status->exited() ? status->code : -1;
}

std::vector<std::string> loggedMessages(const DoorDir& dir) {
  for (const auto& where : {dir.host / "TAVRIN.ERR", dir.door / "TAVRIN.ERR"})
    if (fs::exists(where)) return logMessages(where);
  return {};
}

// No signal of `sig` waits for the door: its handler has run.
bool signalTaken(PtyProcess& door, int sig) {
  return waitOnProcess(
      door,
      [&] {
        std::ifstream status("/proc/" + std::to_string(door.pid()) + "/status");
        const unsigned long long bit = 1ULL << (sig - 1);
        bool pending = false;
        for (std::string line; std::getline(status, line);)
          if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
        return !pending;
      },
      kDoorWait);
}

// The host's settings on the line come back field by field, however the visit ends.
TEST(SerialE2E, TheHostsLineSettingsComeBackExactly) {
  enum class End { Quit, F4, F4WithModemLines, CarrierLoss, FatalError };
  struct Case {
    const char* name;
    End end;
    bool modemLines;
    const char* logged;  // "" for none
  };
  for (const Case& c : {Case{"Q", End::Quit, false, ""},
                        {"F4 on a line without modem lines (B0)", End::F4, false, ""},
                        {"F4 with modem lines (DTR)", End::F4WithModemLines, true, ""},
                        {"carrier loss", End::CarrierLoss, true, "Carrier Lost!!, Terminating..."},
                        {"fatal error", End::FatalError, false, "Program error #"}}) {
    SCOPED_TRACE(c.name);
    DoorDir dir;
    SerialStandIn line;
    line.layOut(dir, 38400);
    const LineFields before = lineFields(line.hostFd());
    PtyOptions o = serialDoorOptions(dir);
    std::optional<ModemShim> modem;
    if (c.modemLines) {
      modem.emplace(PARWICK_MODEM_SHIM, line.device());
      modem->into(o);
    }
    PtyProcess door = startSerialDoor(dir, o);
    line.attach(door);
    if (c.end == End::FatalError) {
      // The door's directory goes away while it asks for the terminal: start-up cannot end.
      ASSERT_TRUE(line.waitFor(door, "\x1b[6n", kDoorWait));
      fs::rename(dir.door, dir.root / "gone");
      line.type("\x1b[1;1R");
    } else {
      ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
      EXPECT_NE(lineFields(line.hostFd()), before);  // the door's own for the visit
    }
    switch (c.end) {
      case End::Quit:
        line.type("q");
        ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
        break;
      case End::F4:
      case End::F4WithModemLines: door.write(kF4); break;
      case End::CarrierLoss: modem->setCarrier(false); break;
      case End::FatalError: break;
    }
    ASSERT_EQ(exitCodeOf(door), 0) << door.transcript();
    const LineFields after = lineFields(line.hostFd());
    EXPECT_EQ(after, before) << "before: " << describe(before) << "\nafter:  " << describe(after);
    const auto logged = loggedMessages(dir);
    if (*c.logged == '\0') {
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].rfind(c.logged, 0), 0u) << logged[0];
    }
    if (c.end == End::F4WithModemLines) {
      EXPECT_EQ(modem->events(), "dtr-off\n");
    }
  }
}

// A host on a getty-style line starts the door with standard I/O on the very line the
// drop file names: that terminal is the caller's, never the sysop's screen and keyboard.
TEST(SerialE2E, ADoorWhoseOwnTerminalIsTheLineHasNoLocalScreenThere) {
  DoorDir dir;
  SerialStandIn line;
  line.layOut(dir, 38400);
  PtyOptions o = serialDoorOptions(dir);
  const std::string device = line.device();
  o.beforeStart = [device] {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    for (int n = 0; n <= 2; ++n) dup2(fd, n);
  };
  PtyProcess door = startSerialDoor(dir, o);
  line.attach(door);
  ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
  line.type(kF1);  // the caller's F1: three ordinary bytes, no SysOp key
  ASSERT_TRUE(waitOnProcess(door, [&] { return line.doorWaitsToRead(door); }, kDoorWait));
  line.type("q");
  ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
  ASSERT_EQ(exitCodeOf(door), 0);
  EXPECT_LE(minutesWrittenBack(dir), 30);
  // No console set-up (alternate screen, character sets) went to the caller.
  EXPECT_EQ(line.received.find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(line.received.find("\x1b(B"), std::string::npos);
  EXPECT_EQ(line.received.find("\x1b)0"), std::string::npos);
  EXPECT_TRUE(loggedMessages(dir).empty());
}

// A start-up failure there keeps its message and the notice off the caller's line.
TEST(SerialE2E, AFailureOnTheDoorsOwnLineStaysOffIt) {
  DoorDir dir;
  SerialStandIn line;
  line.layOut(dir, 38400, {.playerIndex = 40});  // past the end of PLAYER.DAT
  PtyOptions o = serialDoorOptions(dir);
  const std::string device = line.device();
  o.beforeStart = [device] {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    for (int n = 0; n <= 2; ++n) dup2(fd, n);
  };
  PtyProcess door = startSerialDoor(dir, o);
  line.attach(door);
  ASSERT_EQ(exitCodeOf(door), 0);
  line.waitFor(door, "never", 100);  // what is still on its way
  const auto logged = loggedMessages(dir);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].find("Carrier Lost"), std::string::npos) << logged[0];
  EXPECT_EQ(line.received.find("parwick: "), std::string::npos) << line.received;
  EXPECT_EQ(line.received.find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(line.received.find(logged[0]), std::string::npos) << line.received;
}

// A caller who froze the line with XOFF cannot lock the sysop out: F1, F3 and F4 act at once.
TEST(SerialE2E, SysOpKeysActWhileASendIsStalled) {
  struct Case {
    const char* name;
    std::string keys;
    int leastMinutes;
    const char* modemEvents;
  };
  for (const Case& c : {Case{"F4", kF4, 28, "dtr-off\n"}, Case{"F1 then F4", std::string(kF1) + kF4, 33, "dtr-off\n"},
                        Case{"F3", kF3, 28, ""}}) {
    SCOPED_TRACE(c.name);
    DoorDir dir;
    SerialStandIn line;
    line.layOut(dir, 38400);
    const LineFields before = lineFields(line.hostFd());
    PtyOptions o = serialDoorOptions(dir);
    ModemShim modem(PARWICK_MODEM_SHIM, line.device());
    modem.into(o);
    PtyProcess door = startSerialDoor(dir, o, {"/HS1"});
    line.attach(door);
    ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
    line.type("\x13?");  // XOFF, then the castle drawn again
    ASSERT_TRUE(waitOnProcess(door, [&] { return processSleepsWriting(door.pid(), line.device()); }, kDoorWait));
    door.write(c.keys);
    ASSERT_EQ(exitCodeOf(door), 0);
    EXPECT_EQ(modem.events(), c.modemEvents);
    EXPECT_GE(minutesWrittenBack(dir), c.leastMinutes);  // written back
    EXPECT_TRUE(loggedMessages(dir).empty());
    EXPECT_EQ(lineFields(line.hostFd()), before);
  }
}

// Driver mode alike: a watcher's F4 ends a visit whose caller stopped reading, at once.
TEST(SerialE2E, AWatchersF4EndsAStalledVisitInDriverMode) {
  DoorDir dir;
  dir.layOut();  // FOSSIL: the caller is on standard I/O, here a socket with small buffers
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  struct stat st {};
  ASSERT_EQ(fstat(sv[0], &st), 0);
  const std::string socketName = "socket:[" + std::to_string(st.st_ino) + "]";
  PtyOptions o = serialDoorOptions(dir);
  const int doorSide = sv[0];
  o.beforeStart = [doorSide] {
    dup2(doorSide, 0);
    dup2(doorSide, 1);
  };
  PtyProcess door = startSerialDoor(dir, o);
  ::close(sv[0]);
  std::string received;
  bool reading = true;
  door.serveAlongside(sv[1], [&] {
    char buffer[4096];
    const ssize_t n = reading ? ::read(sv[1], buffer, sizeof buffer) : 0;
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  auto waitsToRead = [&] { return processSleepsReading(door.pid(), socketName); };
  auto sent = [&](const char* text) { return [&received, text] { return received.find(text) != std::string::npos; }; };
  ASSERT_TRUE(door.waitFor(sent("\x1b[6n"), kDoorWait));
  ASSERT_EQ(::write(sv[1], "\x1b[1;1R", 6), 6);
  ASSERT_TRUE(door.waitFor(sent("<More>"), kDoorWait));
  ASSERT_TRUE(waitOnProcess(door, waitsToRead, kDoorWait));
  ASSERT_EQ(::write(sv[1], " ", 1), 1);
  ASSERT_TRUE(door.waitFor(sent("command, "), kDoorWait));
  // The caller reads no more; the castle drawn again and again fills the connection.
  reading = false;
  auto stalled = [&] { return processSleepsWriting(door.pid(), socketName); };
  for (int n = 0; n < 200 && !stalled(); ++n) {
    ASSERT_TRUE(waitOnProcess(door, [&] { return waitsToRead() || stalled(); }, kDoorWait));
    if (!stalled()) {
      ASSERT_EQ(::write(sv[1], "?", 1), 1);
    }
  }
  ASSERT_TRUE(waitOnProcess(door, stalled, kDoorWait));
  PtyOptions w = serialDoorOptions(dir);
  PtyProcess watch = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", dir.door.string(), "1"}, w);
  ASSERT_TRUE(watch.readUntil("Parwick", kDoorWait)) << watch.transcript();
  watch.write(kF4);
  ASSERT_EQ(exitCodeOf(door), 0);
  EXPECT_TRUE(loggedMessages(dir).empty());
  EXPECT_GE(minutesWrittenBack(dir), 28);
  ::close(sv[1]);
}

// The sysop's terminal going away (the kernel's SIGHUP, or a shell passing it on) leaves
// the caller's visit running; a host's SIGHUP still ends it as a lost carrier.
TEST(SerialE2E, TheSysopsTerminalGoingAwayDoesNotEndTheCallersVisit) {
  struct Case {
    const char* name;
    bool hangUp, kill, goesOn;
  };
  for (const Case& c : {Case{"the terminal hangs up", true, false, true},
                        {"it hangs up and the shell passes SIGHUP on", true, true, true},
                        {"the host sends SIGHUP", false, true, false}}) {
    SCOPED_TRACE(c.name);
    DoorDir dir;
    SerialStandIn line;
    line.layOut(dir, 38400);
    PtyProcess door = startSerialDoor(dir, serialDoorOptions(dir));
    line.attach(door);
    ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
    if (c.hangUp) door.hangUp();
    if (c.kill) ::kill(door.pid(), SIGHUP);
    ASSERT_TRUE(signalTaken(door, SIGHUP));
    if (c.goesOn) {
      ASSERT_TRUE(waitOnProcess(door, [&] { return line.doorWaitsToRead(door); }, kDoorWait));
      line.type("q");
      ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
    }
    ASSERT_EQ(exitCodeOf(door), 0);
    const auto logged = loggedMessages(dir);
    if (c.goesOn) {
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{"Carrier Lost!!, Terminating..."});
    }
  }
}

// A device that cannot be had: the log keeps its one message, standard error says why.
TEST(SerialE2E, CommPortOpenErrorSaysWhy) {
  struct Case {
    const char* name;
    std::string map;  // TAVRIN.TTY, "" for none
    int port;
    std::string says;
  };
  for (const Case& c : {Case{"no such device", "COM1 /nonexistent/ttyUSB9\r\n", 1,
                             "parwick: COM1 is /nonexistent/ttyUSB9 (TAVRIN.TTY line 1): no such device\n"},
                        {"not a terminal", "; modems\r\nCOM1=/dev/null\r\n", 1,
                         "parwick: COM1 is /dev/null (TAVRIN.TTY line 2): not a terminal\n"},
                        {"a name without its path", "com1 ttyUSB0\r\n", 1,
                         "parwick: COM1 in TAVRIN.TTY line 1: the device must be named by its whole path, from /\n"},
                        {"a port with no device", "", 5,
                         "parwick: COM5 has no device: name one in TAVRIN.TTY in the door's directory\n"}}) {
    SCOPED_TRACE(c.name);
    DoorDir dir;
    dir.layOut({.commPort = c.port, .fossil = false});
    if (!c.map.empty()) writeBytes(dir.door / "TAVRIN.TTY", c.map);
    PtyProcess door = startSerialDoor(dir, serialDoorOptions(dir));
    ASSERT_EQ(exitCodeOf(door), 0);
    EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{"Comm port open error!!!, Terminating..."});
    EXPECT_NE(door.transcript().find(c.says), std::string::npos) << door.transcript();
  }
}

// Speeds without a constant of their own are set exactly; one the device refuses is said
// once, and the device keeps its own.
TEST(SerialE2E, AnySpeedTheDeviceTakes) {
  struct Case {
    long speed;
    bool refused;
  };
  for (const Case& c : {Case{14400, false}, {28800, false}, {76800, false}, {76800, true}}) {
    SCOPED_TRACE(std::to_string(c.speed) + (c.refused ? " refused" : ""));
    DoorDir dir;
    SerialStandIn line;
    line.layOut(dir, c.speed);
    PtyOptions o = serialDoorOptions(dir);
    std::optional<ModemShim> modem;
    if (c.refused) {
      modem.emplace(PARWICK_MODEM_SHIM, line.device(), std::to_string(c.speed));
      modem->into(o);
    }
    PtyProcess door = startSerialDoor(dir, o);
    line.attach(door);
    ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
    EXPECT_EQ(lineSpeed(line.hostFd()), c.refused ? 9600 : c.speed);
    line.type("q");
    ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
    ASSERT_EQ(exitCodeOf(door), 0);
    EXPECT_EQ(lineSpeed(line.hostFd()), 9600);
    const std::string notice = line.device() + " does not take 76800 bits per second; it keeps 9600";
    if (c.refused) {
      EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{notice});
      EXPECT_NE(door.transcript().find("parwick: " + notice + "\n"), std::string::npos) << door.transcript();
    } else {
      EXPECT_TRUE(loggedMessages(dir).empty());
    }
  }
}

// A device path with control bytes (a link TAVRIN.TTY names) is written into the log and
// onto the sysop's terminal through the one filter: its ESC and BEL come out as "?".
TEST(SerialE2E, ARefusedSpeedNoticeNamesTheDeviceFiltered) {
  DoorDir dir;
  SerialStandIn line;
  line.layOut(dir, 76800);
  const fs::path link = dir.root / "tty\x1b]0;owned\x07";
  fs::create_symlink(line.device(), link);
  writeBytes(dir.door / "TAVRIN.TTY", "COM1 " + link.string() + "\r\n");
  PtyOptions o = serialDoorOptions(dir);
  ModemShim modem(PARWICK_MODEM_SHIM, link.string(), "76800");
  modem.into(o);
  PtyProcess door = startSerialDoor(dir, o);
  line.attach(door);
  ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
  line.type("q");
  ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
  ASSERT_EQ(exitCodeOf(door), 0);
  const std::string notice =
      (dir.root / "tty?]0;owned?").string() + " does not take 76800 bits per second; it keeps 9600";
  EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{notice});
  EXPECT_NE(door.transcript().find("parwick: " + notice + "\n"), std::string::npos) << door.transcript();
  EXPECT_EQ(door.transcript().find("\x1b]0;owned"), std::string::npos) << "the raw path reached the terminal";
}

// check shows which device a port is, and the speed the door sets there; a device that
// cannot be had is named with its cause.
TEST(SerialE2E, CheckShowsTheDeviceMappingAndSpeed) {
  struct Case {
    const char* name;
    std::string map;  // "" for the stand-in itself
    int code;
    std::string says;
  };
  SerialStandIn line;
  for (const Case& c : {Case{"the stand-in", "", 0, "(TAVRIN.TTY line 2)"},
                        {"no such device", "COM1 /nonexistent/ttyUSB9\r\n", 1,
                         "serial mode: there is no serial device /nonexistent/ttyUSB9: no such device"}}) {
    SCOPED_TRACE(c.name);
    DoorDir dir;
    line.layOut(dir, 14400);
    if (!c.map.empty()) writeBytes(dir.door / "TAVRIN.TTY", c.map);
    PtyOptions o;
    o.workingDirectory = dir.host.string();
    PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", dir.door.string(), "1"}, o);
    const auto status = p.waitForExit(kDoorWait);
    ASSERT_TRUE(status && status->exited());
    EXPECT_EQ(status->code, c.code) << p.transcript();
    EXPECT_NE(p.transcript().find(c.says), std::string::npos) << p.transcript();
    if (c.code == 0) {
      EXPECT_NE(p.transcript().find("serial mode: the caller is on " + line.device() + " at 14400 bits per second"),
                std::string::npos)
          << p.transcript();
    }
  }
}

// The timeout of the poll the door sleeps in, in ms; nullopt when it sleeps in none.
std::optional<long> pollTimeout(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  unsigned long a0 = 0, a1 = 0, a2 = 0;
  if (!(file >> number >> std::hex >> a0 >> a1 >> a2)) return std::nullopt;
#ifdef SYS_poll
  if (number == SYS_poll) return static_cast<long>(static_cast<int>(a2));
#endif
  if (number != SYS_ppoll || a2 == 0) return std::nullopt;
  timespec ts{};
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = mem >= 0 && pread(mem, &ts, sizeof ts, static_cast<off_t>(a2)) == sizeof ts;
  if (mem >= 0) ::close(mem);
  if (!read) return std::nullopt;
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// An idle caller on a line without modem lines: the door sleeps to the next minute, as in
// driver mode; with modem lines it looks at carrier detect each second.
TEST(SerialE2E, NoWakeEachSecondOnALineWithoutModemLines) {
  for (bool modemLines : {false, true}) {
    SCOPED_TRACE(modemLines ? "modem lines" : "no modem lines");
    DoorDir dir;
    SerialStandIn line;
    line.layOut(dir, 38400);
    PtyOptions o = serialDoorOptions(dir);
    std::optional<ModemShim> modem;
    if (modemLines) {
      modem.emplace(PARWICK_MODEM_SHIM, line.device());
      modem->into(o);
    }
    PtyProcess door = startSerialDoor(dir, o);
    line.attach(door);
    ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
    // A wait that ends within a second can also be the next minute's: look at a few.
    long longest = 0;
    for (int sample = 0; sample < 3; ++sample) {
      std::optional<long> timeout;
      ASSERT_TRUE(waitOnProcess(
          door, [&] { return processSleepsReading(door.pid(), line.device()) && (timeout = pollTimeout(door.pid())); },
          kDoorWait));
      longest = std::max(longest, *timeout);
      if (!modemLines && longest > 1000) break;
      // Past the end of this wait, so the next sample is another one.
      door.waitFor([] { return false; }, static_cast<int>(std::min(*timeout, 1000L)) + 100);
    }
    if (modemLines) {
      EXPECT_LE(longest, 1000);
    } else {
      EXPECT_GT(longest, 1000);
    }
    line.type("q");
    ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
    ASSERT_EQ(exitCodeOf(door), 0);
  }
}

}  // namespace
}  // namespace tavrin::test
