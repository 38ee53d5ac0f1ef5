// The real door on a serial line: a pty stands in for the device (named in TAVRIN.TTY, so
// no real device of the machine is touched), and the preloaded modem shim gives it modem
// lines where a row needs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <algorithm>
#include <sys/stat.h>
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
  // The machine's own lock directory is never touched: this one does not exist, so the
  // line goes unlocked unless a test makes it.
  o.env["TAVRIN_LOCK_DIR"] = (dir.root / "locks").string();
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
    // A host's CLOCAL comes back as well as any other setting (where carrier detect is
    // not what ends the visit).
    if (c.end != End::CarrierLoss) setHostSettings(line.hostFd(), true);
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
  const std::string socketName = smallBufferSocketPair(sv);
  ASSERT_FALSE(socketName.empty());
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

// A TAVRIN.TTY that is there but is no port map ends start-up naming the file and why:
// the door never falls back on a default device (a real port it would take raw); check
// says the same. A byte-order mark is read past, as the text it marks. A port number no
// map can name gets advice that can be followed.
TEST(SerialE2E, APortMapThatCannotBeReadEndsStartUpNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& map)> make;
    int port;
    std::string says;  // after "parwick: "
  };
  const std::string unreadable = "COM1: ";
  for (const Case& c : std::vector<Case>{
           {"a byte-order mark", [](const fs::path& m) { writeBytes(m, "\xEF\xBB\xBF" "COM1 /nonexistent/ttyUSB9\r\n"); }, 1,
            "COM1 is /nonexistent/ttyUSB9 (TAVRIN.TTY line 1): no such device"},
           {"a NUL", [](const fs::path& m) { writeBytes(m, std::string("\0COM1 /dev/null\r\n", 17)); }, 1,
            "cannot be read as a port map: it holds a NUL byte, so it is no text"},
           {"a FIFO", [](const fs::path& m) { ASSERT_EQ(mkfifo(m.c_str(), 0644), 0); }, 1,
            "cannot be read as a port map: it is a FIFO, not a file"},
           {"a directory", [](const fs::path& m) { fs::create_directory(m); }, 1,
            "cannot be read as a port map: it is a directory"},
           {"a dangling link", [](const fs::path& m) { fs::create_symlink(m.parent_path() / "gone", m); }, 1,
            "cannot be read as a port map: it is a symbolic link to nothing"},
           {"a link loop", [](const fs::path& m) { fs::create_symlink(m, m); }, 1,
            "cannot be read as a port map: it is a symbolic link that leads round in a loop"},
           {"a link to /dev/zero", [](const fs::path& m) { fs::create_symlink("/dev/zero", m); }, 1,
            "cannot be read as a port map: it is a device, not a file"},
           {"comm port 100", [](const fs::path& m) { writeBytes(m, "COM1 /dev/null\r\n"); }, 100,
            "port 100 is no COM port the door knows (COM1 to COM99, or the base addresses 3F8h, 2F8h, 3E8h, 2E8h): "
            "give the node a comm port from 1 to 99 in the BBS's setup and name its device in TAVRIN.TTY"}}) {
    SCOPED_TRACE(c.name);
    DoorDir dir;
    dir.layOut({.commPort = c.port, .fossil = false});
    const fs::path map = dir.door / "TAVRIN.TTY";
    c.make(map);
    PtyProcess door = startSerialDoor(dir, serialDoorOptions(dir));
    ASSERT_EQ(exitCodeOf(door), 0);
    EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{"Comm port open error!!!, Terminating..."});
    const bool wholeFile = c.says.rfind("cannot be read", 0) == 0;
    // The file is named by its whole path.
    const std::string said = wholeFile ? "parwick: COM1: " + map.string() + " " + c.says + "\n" : "parwick: " + c.says + "\n";
    EXPECT_NE(door.transcript().find(said), std::string::npos) << door.transcript();
    EXPECT_EQ(door.transcript().find("ttyS"), std::string::npos) << door.transcript();

    PtyOptions o;
    o.workingDirectory = dir.host.string();
    PtyProcess check = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", dir.door.string(), "1"}, o);
    const auto status = check.waitForExit(kDoorWait);
    ASSERT_TRUE(status && status->exited());
    EXPECT_EQ(status->code, 1) << check.transcript();
    const std::string checkSays = wholeFile ? map.string() + " " + c.says : c.says;
    if (c.port == 1 && !wholeFile) {
      EXPECT_NE(check.transcript().find("/nonexistent/ttyUSB9: no such device"), std::string::npos) << check.transcript();
    } else {
      EXPECT_NE(check.transcript().find(checkSays), std::string::npos) << check.transcript();
    }
    EXPECT_EQ(check.transcript().find("ttyS0"), std::string::npos) << check.transcript();
  }
}

// A host that hands the line over as /dev/tty (the door's controlling terminal) has handed
// over the door's own terminal: no local screen there, no SysOp keys from the caller.
TEST(SerialE2E, TheLineNamedAsDevTtyIsTheDoorsOwnTerminal) {
  DoorDir dir;
  SerialStandIn line;
  line.layOut(dir, 38400);
  writeBytes(dir.door / "TAVRIN.TTY", "COM1 /dev/tty\r\n");
  PtyOptions o = serialDoorOptions(dir);
  const std::string device = line.device();
  o.beforeStart = [device] {
    // The stand-in becomes the controlling terminal, as a getty's line is its login's.
    signal(SIGHUP, SIG_IGN);
    ioctl(0, TIOCNOTTY);
    const int fd = ::open(device.c_str(), O_RDWR);
    ioctl(fd, TIOCSCTTY, 0);
    for (int n = 0; n <= 2; ++n) dup2(fd, n);
    signal(SIGHUP, SIG_DFL);
  };
  PtyProcess door = startSerialDoor(dir, o);
  line.attach(door);
  // The door reads the line through /dev/tty: that is the name its waits are seen by.
  auto waitsToRead = [&] {
    pollfd typed{line.hostFd(), POLLIN, 0};
    return poll(&typed, 1, 0) == 0 && processSleepsReading(door.pid(), "/dev/tty");
  };
  auto keyAfter = [&](std::string_view text, std::string_view key) {
    return line.waitFor(door, text, kDoorWait) && waitOnProcess(door, waitsToRead, kDoorWait) &&
           (line.type(key), true);
  };
  ASSERT_TRUE(line.answerDetection(door, kDoorWait)) << line.received;
  ASSERT_TRUE(keyAfter("<More>", " ")) << line.received;
  ASSERT_TRUE(keyAfter("command, ", kF1)) << line.received;  // the caller's F1: no SysOp key
  ASSERT_TRUE(waitOnProcess(door, waitsToRead, kDoorWait));
  line.type("q");
  ASSERT_TRUE(keyAfter("Press a key", " ")) << line.received;
  ASSERT_EQ(exitCodeOf(door), 0);
  EXPECT_LE(minutesWrittenBack(dir), 30);
  EXPECT_EQ(line.received.find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(line.received.find("\x1b)0"), std::string::npos);
  EXPECT_TRUE(loggedMessages(dir).empty());
}

// CPU time (user and system) of a process so far, in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// The caller freezes the line with XOFF at the last screen: the way out waits to send it,
// asleep (a key on the console does not wake it into a spin), and F4, F3 or the carrier
// going end it as they end a stalled visit.
TEST(SerialE2E, AStalledWayOutSleepsAndEndsOnF4F3OrCarrierLoss) {
  enum class End { F4, F3, CarrierLoss };
  struct Case {
    const char* name;
    End end;
    int measureMs;  // CPU over this long a stall (0: none)
    bool consoleHangsUp;  // in place of the key, the sysop's terminal goes away
    const char* modemEvents;
    const char* logged;
  };
  for (const Case& c : {Case{"F4", End::F4, 10'000, false, "dtr-off\n", ""}, Case{"F3", End::F3, 0, false, "", ""},
                        Case{"carrier loss", End::CarrierLoss, 0, false, "", ""},
                        Case{"carrier loss after the console hung up", End::CarrierLoss, 3'000, true, "", ""}}) {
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
    line.type("q");
    ASSERT_TRUE(line.waitFor(door, "Press a key", kDoorWait)) << line.received;
    ASSERT_TRUE(waitOnProcess(door, [&] { return line.doorWaitsToRead(door); }, kDoorWait));
    line.type("\x13 ");  // XOFF, then the last key: the way out's last bytes wait
    ASSERT_TRUE(waitOnProcess(door, [&] { return processSleepsWriting(door.pid(), line.device()); }, kDoorWait));
    if (c.consoleHangsUp) {
      door.hangUp();
      ASSERT_TRUE(signalTaken(door, SIGHUP));
    } else {
      door.write("x");  // a key that is no SysOp key
    }
    if (c.measureMs > 0) {
      const long long ticks = cpuTicks(door.pid());
      const auto start = std::chrono::steady_clock::now();
      door.waitFor([] { return false; }, c.measureMs);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double share = static_cast<double>(cpuTicks(door.pid()) - ticks) / sysconf(_SC_CLK_TCK) / seconds;
      std::printf("the stalled way out took %.4f of a core over %.1f s\n", share, seconds);
      EXPECT_LT(share, 0.01) << "of a core over " << seconds << " s";
      EXPECT_TRUE(processSleepsWriting(door.pid(), line.device()));
    }
    const auto ended = std::chrono::steady_clock::now();
    switch (c.end) {
      case End::F4: door.write(kF4); break;
      case End::F3: door.write(kF3); break;
      case End::CarrierLoss: modem.setCarrier(false); break;
    }
    // Far less than the three minutes a send without progress may take.
    ASSERT_EQ(exitCodeOf(door), 0);
    std::printf("ended %.3f s after the %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count(), c.name);
    EXPECT_EQ(modem.events(), c.modemEvents);
    EXPECT_TRUE(loggedMessages(dir).empty());
    EXPECT_EQ(lineFields(line.hostFd()), before);
  }
}

// A request for the modem lines that fails now and then is asked again: a carrier that
// drops after a spell of errors still ends the visit.
TEST(SerialE2E, ModemLinesAreAskedAgainAfterAFailedRequest) {
  DoorDir dir;
  SerialStandIn line;
  line.layOut(dir, 38400);
  PtyOptions o = serialDoorOptions(dir);
  ModemShim modem(PARWICK_MODEM_SHIM, line.device());
  modem.into(o);
  PtyProcess door = startSerialDoor(dir, o);
  line.attach(door);
  ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
  modem.failRequests(true);
  // A few looks at the lines fail while the caller waits at the castle.
  ASSERT_TRUE(waitOnProcess(door, [&] { return modem.failedRequests() >= 2; }, kDoorWait));
  modem.failRequests(false);
  modem.setCarrier(false);
  ASSERT_EQ(exitCodeOf(door), 0);
  EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{"Carrier Lost!!, Terminating..."});
}

// A line the host set CLOCAL on, or one TAVRIN.TTY calls direct, is a cable without carrier
// detect: the visit runs whatever the modem lines say.
TEST(SerialE2E, ADirectLineRunsWithoutCarrierDetect) {
  for (bool byHost : {true, false}) {
    SCOPED_TRACE(byHost ? "CLOCAL set by the host" : "direct in TAVRIN.TTY");
    DoorDir dir;
    SerialStandIn line;
    if (byHost) setHostSettings(line.hostFd(), true);
    line.layOut(dir, 38400);
    if (!byHost) writeBytes(dir.door / "TAVRIN.TTY", "COM1 " + line.device() + " direct\r\n");
    const LineFields before = lineFields(line.hostFd());
    PtyOptions o = serialDoorOptions(dir);
    ModemShim modem(PARWICK_MODEM_SHIM, line.device());
    modem.setCarrier(false);  // no DCD on the cable at all
    modem.into(o);
    PtyProcess door = startSerialDoor(dir, o);
    line.attach(door);
    ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
    EXPECT_NE(lineFields(line.hostFd()).cflag & CLOCAL, 0u);
    line.type("?");
    ASSERT_TRUE(line.waitFor(door, "command, ", kDoorWait)) << line.received;
    ASSERT_TRUE(waitOnProcess(door, [&] { return line.doorWaitsToRead(door); }, kDoorWait));
    line.type("q");
    ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
    ASSERT_EQ(exitCodeOf(door), 0);
    EXPECT_TRUE(loggedMessages(dir).empty());
    EXPECT_EQ(lineFields(line.hostFd()), before);

    PtyOptions co;
    co.workingDirectory = dir.host.string();
    co.env["TAVRIN_LOCK_DIR"] = (dir.root / "locks").string();
    PtyProcess check = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", dir.door.string(), "1"}, co);
    ASSERT_TRUE(check.waitForExit(kDoorWait));
    EXPECT_NE(check.transcript().find(byHost ? "unless the host sets CLOCAL on the line" : "a direct line (\"direct\" in TAVRIN.TTY)"),
              std::string::npos)
        << check.transcript();
  }
}

// Signals that ask the door to stop end the visit in order (the line's settings back, the
// record written, the reason logged); those that ask for nothing are passed over.
TEST(SerialE2E, EverySignalGivesTheLineBackOrIsPassedOver) {
  struct Case {
    int sig;
    const char* logged;  // "" when the visit goes on
  };
  for (const Case& c : {Case{SIGINT, "Ended by SIGINT, Terminating..."}, {SIGQUIT, "Ended by SIGQUIT, Terminating..."},
                        {SIGTERM, "Carrier Lost!!, Terminating..."}, {SIGUSR1, ""}, {SIGUSR2, ""}, {SIGALRM, ""}}) {
    SCOPED_TRACE(strsignal(c.sig));
    DoorDir dir;
    SerialStandIn line;
    line.layOut(dir, 38400);
    const LineFields before = lineFields(line.hostFd());
    PtyProcess door = startSerialDoor(dir, serialDoorOptions(dir));
    line.attach(door);
    ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
    door.write(kF1);  // five more minutes: what is written back tells that it was
    ASSERT_TRUE(door.waitFor([&] { return door.transcript().find("35") != std::string::npos; }, kDoorWait));
    ASSERT_TRUE(waitOnProcess(door, [&] { return line.doorWaitsToRead(door); }, kDoorWait));
    ::kill(door.pid(), c.sig);
    ASSERT_TRUE(signalTaken(door, c.sig));
    const bool goesOn = *c.logged == '\0';
    if (goesOn) {
      ASSERT_TRUE(waitOnProcess(door, [&] { return line.doorWaitsToRead(door); }, kDoorWait));
      line.type("q");
      ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
    }
    const auto status = door.waitForExit(kDoorWait);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->exited()) << "killed by the signal";
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(lineFields(line.hostFd()), before) << "before: " << describe(before) << "\nafter:  " << describe(lineFields(line.hostFd()));
    // The local screen was given back: the alternate screen left.
    EXPECT_NE(door.transcript().rfind("\x1b[?1049l"), std::string::npos);
    if (goesOn) {
      EXPECT_TRUE(loggedMessages(dir).empty()) << loggedMessages(dir).front();
    } else {
      EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{c.logged});
    }
    EXPECT_GE(minutesWrittenBack(dir), 33);
  }
}

// A fault ends the door where it stands, but the line's settings and the sysop's terminal
// still come back, and the log says what ended it.
TEST(SerialE2E, AFaultGivesTheLineAndTheScreenBackAndIsLogged) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized door reports its faults itself";
#endif
  DoorDir dir;
  SerialStandIn line;
  line.layOut(dir, 38400);
  const LineFields before = lineFields(line.hostFd());
  PtyProcess door = startSerialDoor(dir, serialDoorOptions(dir));
  line.attach(door);
  ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
  ::kill(door.pid(), SIGSEGV);
  const auto status = door.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited());  // the fault's own end, as before
  EXPECT_EQ(lineFields(line.hostFd()), before) << "before: " << describe(before) << "\nafter:  " << describe(lineFields(line.hostFd()));
  EXPECT_NE(door.transcript().rfind("\x1b[?1049l"), std::string::npos);
  EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{"Program fault (SIGSEGV), Terminating..."});
}

// After the sysop's terminal has hung up (and its shell has passed the SIGHUP on), a SIGHUP
// from the host still ends the visit.
TEST(SerialE2E, AHostsSighupEndsTheVisitAfterTheConsoleHungUp) {
  for (bool passedOn : {true, false}) {
    SCOPED_TRACE(passedOn ? "the shell passed its SIGHUP on" : "no SIGHUP passed on");
    DoorDir dir;
    SerialStandIn line;
    line.layOut(dir, 38400);
    PtyProcess door = startSerialDoor(dir, serialDoorOptions(dir));
    line.attach(door);
    ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
    door.hangUp();
    ASSERT_TRUE(signalTaken(door, SIGHUP));
    if (passedOn) {
      ::kill(door.pid(), SIGHUP);
      ASSERT_TRUE(signalTaken(door, SIGHUP));
    } else {
      // Well past the moment a shell passes its hang-up on.
      door.waitFor([] { return false; }, 3000);
    }
    ASSERT_TRUE(waitOnProcess(door, [&] { return line.doorWaitsToRead(door); }, kDoorWait));
    ::kill(door.pid(), SIGHUP);  // the host's
    ASSERT_EQ(exitCodeOf(door), 0);
    EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{"Carrier Lost!!, Terminating..."});
  }
}

// A second program on the line that honours UUCP locks in the same directory, as cu or
// mgetty does: it takes the lock (pid in ASCII, by a link) unless a live process holds it,
// and then holds the line until killed. It says "locked" or "busy".
PtyProcess lockingProgram(const fs::path& locks, const std::string& name) {
  const std::string script =
      "cd \"$1\" || exit 2; if [ -e \"$2\" ] && kill -0 $(cat \"$2\") 2>/dev/null; then echo busy; exit 1; fi; "
      "rm -f \"$2\"; printf '%10d\\n' $$ > LTMP.$$ && ln LTMP.$$ \"$2\" && rm LTMP.$$ || { echo busy; exit 1; }; "
      "echo locked; exec sleep 600";
  return PtyProcess::exec("/bin/sh", {"-c", script, "sh", locks.string(), name}, {});
}

std::string lockText(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// The line's UUCP lock: taken for the visit in the lock directory (LCK..<device>, the pid
// in ASCII) and given up at its end; one another live program holds keeps the door off the
// line with an open error naming it; a stale one is taken over; one the door's own
// ancestor holds (a getty) is the door's to run under.
TEST(SerialE2E, TheLinesUucpLockIsTakenAndHonoured) {
  enum class Holder { None, Program, Stale, Ancestor };
  for (Holder holder : {Holder::None, Holder::Program, Holder::Stale, Holder::Ancestor}) {
    SCOPED_TRACE(static_cast<int>(holder));
    DoorDir dir;
    SerialStandIn line;
    line.layOut(dir, 38400);
    const fs::path locks = dir.root / "locks";
    fs::create_directory(locks);
    // Named the other way, through the map: both ways reach the same directory.
    writeBytes(dir.door / "TAVRIN.TTY", "LOCKS " + locks.string() + "\r\nCOM1 " + line.device() + "\r\n");
    std::string name = line.device().substr(5);  // pts/N
    std::replace(name.begin(), name.end(), '/', '_');
    name = "LCK.." + name;
    const fs::path lock = locks / name;
    std::optional<PtyProcess> program;
    if (holder == Holder::Program) {
      program.emplace(lockingProgram(locks, name));
      ASSERT_TRUE(program->readUntil("locked", kDoorWait)) << program->transcript();
    } else if (holder == Holder::Stale) {
      const pid_t gone = fork();
      if (gone == 0) _exit(0);
      waitpid(gone, nullptr, 0);
      writeBytes(lock, lockText(gone));
    } else if (holder == Holder::Ancestor) {
      writeBytes(lock, lockText(getpid()));  // the test started the door
    }
    const LineFields before = lineFields(line.hostFd());
    PtyProcess door = startSerialDoor(dir, serialDoorOptions(dir));
    line.attach(door);
    if (holder == Holder::Program) {
      ASSERT_EQ(exitCodeOf(door), 0);
      EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{"Comm port open error!!!, Terminating..."});
      const std::string says = "parwick: COM1 is " + line.device() + " (TAVRIN.TTY line 2): locked: " + lock.string() +
                               " is held by process " + std::to_string(program->pid()) + " (sleep)\n";
      EXPECT_NE(door.transcript().find(says), std::string::npos) << door.transcript();
      EXPECT_EQ(lineFields(line.hostFd()), before);  // never opened
      EXPECT_EQ(readBytes(lock), lockText(program->pid()));
      PtyOptions co;
      co.workingDirectory = dir.host.string();
      PtyProcess check = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", dir.door.string(), "1"}, co);
      ASSERT_TRUE(check.waitForExit(kDoorWait));
      EXPECT_NE(check.transcript().find("the line is locked: " + lock.string() + " is held by process " +
                                        std::to_string(program->pid()) + " (sleep)"),
                std::string::npos)
          << check.transcript();
      continue;
    }
    ASSERT_TRUE(line.toCastle(door, kDoorWait)) << line.received;
    if (holder == Holder::Ancestor) {
      EXPECT_EQ(readBytes(lock), lockText(getpid()));
    } else {
      EXPECT_EQ(readBytes(lock), lockText(door.pid()));
      // The other program finds the line taken and keeps off it.
      PtyProcess second = lockingProgram(locks, name);
      ASSERT_TRUE(second.readUntil("busy", kDoorWait)) << second.transcript();
      ASSERT_TRUE(second.waitForExit(kDoorWait));
      EXPECT_EQ(readBytes(lock), lockText(door.pid()));
      PtyOptions co;
      co.workingDirectory = dir.host.string();
      PtyProcess check = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", dir.door.string(), "1"}, co);
      ASSERT_TRUE(check.waitForExit(kDoorWait));
      EXPECT_NE(check.transcript().find("the line is locked: " + lock.string() + " is held by process " +
                                        std::to_string(door.pid()) + " (parwick)"),
                std::string::npos)
          << check.transcript();
    }
    line.type("q");
    ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kDoorWait)) << line.received;
    ASSERT_EQ(exitCodeOf(door), 0);
    EXPECT_TRUE(loggedMessages(dir).empty());
    if (holder == Holder::Ancestor) {
      EXPECT_EQ(readBytes(lock), lockText(getpid()));  // left as it was
    } else {
      EXPECT_FALSE(fs::exists(lock));  // given up with the line
      PtyProcess after = lockingProgram(locks, name);
      EXPECT_TRUE(after.readUntil("locked", kDoorWait)) << after.transcript();
    }
  }
}

}  // namespace
}  // namespace tavrin::test
