// The Parwick Stone behind a BBS that opens a TCP port on the loopback address for the door
// to connect back to (ENiGMA½'s `io: socket`, which passes the port as {srvPort} and never
// reads the door's pty): the door connects, the caller's whole visit runs on that
// connection, and INFO.n is written back as on any other line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/admin_run.h"
#include "support/door_drive.h"
#include "support/door_run.h"
#include "support/fd_caller.h"
#include "support/serial_stand_in.h"
#include "tavrin/tavrin.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

constexpr int kWait = 60000;

// A BBS's listening port on 127.0.0.1, its number chosen by the system.
struct LoopbackPort {
  LoopbackPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      std::abort();
    port = ntohs(at.sin_port);
  }
  ~LoopbackPort() {
    if (fd >= 0) ::close(fd);
  }
  // The door's connection, or -1 when none came in time.
  int accept(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int fd = -1;
  int port = 0;
};

// The door's end of the connection as /proc names it ("socket:[inode]"), found by the port
// the door connected from.
std::string doorsEnd(int accepted) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", ntohs(peer.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (from == local) return "socket:[" + inode + "]";
  }
  return "";
}

TEST(DropsE2E, ParwickConnectsToTheBbsPortAndTheVisitRunsOnIt) {
  DoorDir dir;
  dir.layOut();
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  LoopbackPort bbs;
  PtyProcess door = startDoor(dir.host, {"/CP" + dir.door.string(), "/N1", "/P" + std::to_string(bbs.port)});
  const int connection = bbs.accept(kWait);
  ASSERT_GE(connection, 0) << door.transcript();
  const std::string end = doorsEnd(connection);
  ASSERT_FALSE(end.empty());
  FdCaller caller(connection, connection);
  auto keyAfter = [&](const std::string& text, const std::string& key) {
    ASSERT_TRUE(caller.saw(text)) << caller.got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (!processSleepsReading(door.pid(), end) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    caller.write(key);
  };
  keyAfter("\x1b[6n", "\x1b[25;1R");
  keyAfter("<More>", " ");
  keyAfter("Your command, ", "Q");
  keyAfter("right now.", " ");
  ASSERT_TRUE(caller.endOfFile()) << caller.got.substr(caller.got.size() > 300 ? caller.got.size() - 300 : 0) << door.transcript();
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  // Nothing of the visit went to the pty the BBS started the door on.
  EXPECT_EQ(door.transcript().find("Castle"), std::string::npos);
  EXPECT_NE(caller.got.find("Castle Parwick"), std::string::npos);
  expectDropRewritten(dropBefore, readBytes(dir.host / "INFO.1"), "FAIRY NO");
  EXPECT_FALSE(hasErrorLog(dir));
  ::close(connection);
}

TEST(DropsE2E, APortNobodyListensOnEndsStartUpWithNothingWrittenBack) {
  DoorDir dir;
  dir.layOut();
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  int port = 0;
  {
    LoopbackPort gone;  // bound and closed again: nobody listens there now
    port = gone.port;
  }
  PtyProcess door = startDoor(dir.host, {"/CP" + dir.door.string(), "/N1", "/P" + std::to_string(port)});
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0));
  EXPECT_EQ(readBytes(dir.host / "INFO.1"), dropBefore);
  const std::string log = readBytes(dir.host / "TAVRIN.ERR");
  EXPECT_NE(log.find("Cannot connect to the BBS's TCP port!!!, Terminating..."), std::string::npos) << log;
  EXPECT_NE(door.transcript().find("127.0.0.1 port " + std::to_string(port) + ": Connection refused"), std::string::npos)
      << door.transcript();
}

TEST(DropsE2E, ABadPortOnTheCommandLineIsRefused) {
  DoorDir dir;
  dir.layOut();
  PtyProcess door = startDoor(dir.host, {"/CP" + dir.door.string(), "/N1", "/P70000"});
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0));
  EXPECT_NE(readBytes(dir.host / "TAVRIN.ERR").find("Invalid TCP Port on CommandLine!!!, Terminating..."),
            std::string::npos);
}

// A door started straight with a drop file it cannot take logs what `check --drop` says it
// will: both read by the one set of line rules.
TEST(DropsE2E, CheckForeseesWhatTheDoorLogsForABadDropFile) {
  const std::string door32 = joinLines({"2", "5", "38400", "BBS", "1", "Brannoc", "Brannoc", "10", "30", "1", "1"});
  struct Case {
    const char* file;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"DOOR32.SYS", joinLines(std::vector<std::string>{"2", "5", "38400"})},
           {"DOOR32.SYS", joinLines({"4", "5", "38400", "BBS", "1", "A", "A", "10", "30", "1", "1"})},
           {"door32.sys", joinLines({"2", "5", "38400", "BBS", "-3", "A", "A", "10", "30", "1", "1"})},
           {"DOOR32.SYS", joinLines({"2", "5", "38400", "BBS", "1", "A", "A", "10", "lots", "1", "1"})},
           {"DOOR32.SYS", std::string("2\r\n5\r\n\0\0\0", 9) + std::string(70000, 'x')},
           {"DOOR.SYS", joinLines({"COM1:", "38400", "8", "99999"})},
           {"Door.Sys", joinLines(std::vector<std::string>{"COM1:", "38400", "8", "1", "", "", "", "", "", "Elsbeth",
                                                           "", "", "", "", "5", "", "", "", "forever"})},
       }) {
    SCOPED_TRACE(c.text.substr(0, 40));
    DoorDir dir;
    writeBytes(dir.door / c.file, c.text);
    PtyProcess door = startDoor(dir.door, {"-D", c.file, "-N", "1"});
    auto status = door.waitForExit(kWait);
    ASSERT_TRUE(status && status->exitedWith(0));
    const std::vector<std::string> logged = logMessages(dir.door / "TAVRIN.ERR");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(readBytes(dir.door / c.file), c.text);  // never written back
    const AdminResult check = runAdmin({"check", "--json", "--drop", (dir.door / c.file).string(), dir.door.string(), "1"});
    EXPECT_EQ(check.code, 1) << check.out << check.err;
    std::string inJson;
    for (char ch : logged[0]) inJson += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    EXPECT_NE(check.out.find("\"doorLogs\":\"" + inJson + "\""), std::string::npos) << logged[0] << "\n" << check.out;
  }
  // And a good one: check says the visit goes on; the door (Parwick here, any door on the
  // kit alike) reaches its first screen on the caller's standard I/O.
  DoorDir dir;
  writeBytes(dir.door / "DOOR32.SYS", door32);
  const AdminResult check = runAdmin({"check", "--drop", (dir.door / "DOOR32.SYS").string(), dir.door.string()});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("socket handle 5"), std::string::npos) << check.out;
}

TEST(DropsE2E, SampleLaysOutADoor32SysNodeThatCheckPasses) {
  for (const bool driver : {false, true}) {
    DoorDir dir;
    const std::string root = (dir.root / "s").string();
    std::vector<std::string> args = {"sample", "--door32", "--door", "/srv/bbs/door/wishingwell", root};
    if (driver) args.insert(args.begin() + 1, "--driver");
    const AdminResult sample = runAdmin(args);
    ASSERT_EQ(sample.code, 0) << sample.err;
    EXPECT_NE(sample.out.find("/srv/bbs/door/wishingwell -D DOOR32.SYS -N 1"), std::string::npos) << sample.out;
    EXPECT_EQ(readBytes(root + "/door/DOOR32.SYS"),
              joinLines({driver ? "2" : "0", driver ? "-1" : "0", "38400", "The Sample BBS", "1", "Brannoc the Wanderer",
                         "Brannoc", "20", "30", "1", "1"}));
    EXPECT_FALSE(std::filesystem::exists(root + "/host"));
    const AdminResult check = runAdmin({"check", "--drop", root + "/door/DOOR32.SYS", root + "/door"});
    // Run with no terminal, as a script runs it: a local call has no screen here.
    EXPECT_EQ(check.code, driver ? 0 : 1) << check.out;
  }
  DoorDir dir;
  EXPECT_EQ(runAdmin({"sample", "--door32", (dir.root / "p").string()}).code, 2);  // not for Parwick
}

// DOOR32.SYS comm type 1: the serial port of line 2 through TAVRIN.TTY's rules, as for a
// VARN module; here a door of the test's own on a stand-in device.
TEST(DropsE2E, Door32SysCommTypeOneTakesTheSerialPortTavrinTtyNames) {
  DoorDir dir;
  SerialStandIn line;
  line.layOut(dir, 38400);  // TAVRIN.TTY in the door's directory: COM1 is the stand-in
  const std::string drop =
      joinLines({"1", "1", "38400", "Serial BBS", "1", "Brannoc Ashford", "Brannoc", "10", "30", "1", "1"});
  writeBytes(dir.door / "DOOR32.SYS", drop);
  PtyOptions o = xtermTerminal();
  o.workingDirectory = dir.door.string();
  o.raw = true;
  PtyProcess door = PtyProcess::run(
      [] {
        char name[] = "door", d[] = "-D", file[] = "DOOR32.SYS";
        char* argv[] = {name, d, file, nullptr};
        return runDoor(3, argv, {.name = "Serial Door"}, [](Session& s) {
          printCoded(s, "  |14|Hello, " + s.caller.handle + " of " + s.caller.bbsName, true);
          pressAKey(s);
          exitToHost(s, 1);
        });
      },
      o);
  line.attach(door);
  ASSERT_TRUE(line.answerDetection(door, kWait)) << line.received << door.transcript();
  ASSERT_TRUE(line.keyAfter(door, "Press a key", " ", kWait)) << line.received;
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  EXPECT_NE(line.received.find("Hello, Brannoc of Serial BBS"), std::string::npos) << line.received;
  EXPECT_EQ(readBytes(dir.door / "DOOR32.SYS"), drop);
  EXPECT_FALSE(std::filesystem::exists(dir.door / "TAVRIN.ERR"));
}

// A caller on a socket handed over by number is served as in driver mode: the node's screen
// on its watch socket, the sysop's F4 there shuts the socket down (the caller is cut off),
// and the door's way-out hook saves with write-back.
TEST(DropsE2E, ASocketByNumberIsWatchedAndF4CutsItOff) {
  DoorDir dir;
  writeBytes(dir.door / "DOOR32.SYS",
             joinLines({"2", "9", "38400", "BBS", "4", "Brannoc Ashford", "Brannoc", "10", "30", "1", "1"}));
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  PtyOptions o = xtermTerminal();
  o.workingDirectory = dir.door.string();
  o.raw = true;
  o.descriptors = {{ends[1], 9}};
  const std::string saved = (dir.door / "saved").string();
  PtyProcess door = PtyProcess::run(
      [saved] {
        char name[] = "door", d[] = "-D", file[] = "DOOR32.SYS";
        char* argv[] = {name, d, file, nullptr};
        return runDoor(3, argv, {.name = "Socket Door"}, [saved](Session& s) {
          s.onWayOut = [saved](Session&, const WayOut& way) {
            writeBytes(saved, "writeBack " + std::to_string(way.writeBack) + "\r\n");
          };
          printCoded(s, "  |14|Welcome, " + s.caller.handle, true);
          for (;;) (void)getKey(s);
        });
      },
      o);
  ::close(ends[1]);
  FdCaller caller(ends[0], ends[0]);
  ASSERT_TRUE(caller.saw("\x1b[6n"));
  caller.write("\x1b[25;1R");
  ASSERT_TRUE(caller.saw("Welcome, Brannoc"));
  WatchClient watcher;
  auto pump = [&] { caller.pump(5); };
  ASSERT_TRUE(attachWatcher(watcher, dir, pump)) << watcher.reason();
  ASSERT_TRUE(watcherShows(watcher, "Welcome, Brannoc", pump));
  ASSERT_TRUE(watcher.sendKey(std::string{'\0', 62}));  // F4
  EXPECT_TRUE(caller.endOfFile()) << "the caller is still connected";
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << door.transcript();
  EXPECT_EQ(readBytes(saved), "writeBack 1\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir.door / "node1.sock"));
  ::close(ends[0]);
}

// The Parwick Stone stays a VARN module: started with a BBS's own drop file it says so.
TEST(DropsE2E, ParwickRefusesADropFileThatIsNotVarns) {
  DoorDir dir;
  writeBytes(dir.door / "DOOR32.SYS",
             joinLines({"2", "-1", "38400", "BBS", "1", "Brannoc", "Brannoc", "10", "30", "1", "1"}));
  PtyProcess door = startDoor(dir.door, {"-D", "DOOR32.SYS"});
  ASSERT_TRUE(answerDetection(door, kWait));
  auto status = door.waitForExit(kWait);
  ASSERT_TRUE(status && status->exitedWith(0));
  EXPECT_NE(readBytes(dir.door / "TAVRIN.ERR")
                .find("The Parwick Stone is a VARN module: start it with /CP and /N!!!, Terminating..."),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.door / "parwick.dat"));
}

}  // namespace
}  // namespace tavrin::test
