// The door behind a BBS that runs many nodes: node numbers past 99, a host that wires a
// local drop file to pipes, and whole sessions through `parwick-admin varn`, which writes a
// node's VARN files and becomes the door as VARN would. Every test runs the real binaries
// and checks the host's files byte by byte.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/player_record.h"
#include "support/admin_run.h"
#include "support/door_drive.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Every file of the host directory and the door's visit file, as they stand.
std::vector<std::pair<std::string, std::string>> snapshot(const DoorDir& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::directory_iterator(dir.host)) files.emplace_back(e.path().filename(), readBytes(e.path()));
  if (fs::exists(dir.door / "parwick.dat")) files.emplace_back("parwick.dat", readBytes(dir.door / "parwick.dat"));
  std::sort(files.begin(), files.end());
  return files;
}

std::string recordBytes(const DoorDir& dir, int recordNumber) {
  return readBytes(dir.host / "PLAYER.DAT").substr((recordNumber - 1) * kPlayerRecordLength, kPlayerRecordLength);
}

// Nodes 10 and 100 laid out side by side, each with its own caller.
void layOutNodes10And100(DoorDir& dir) {
  dir.layOut();
  // Lines past the fourteenth: any rewrite of node 10's drop file would show.
  auto node10 = dropLines({.playerIndex = 1, .name = "Elsbeth"});
  node10.push_back("15");
  node10.push_back("16");
  dir.writeDrop(node10, 10);
  dir.writeNode(10);
  dir.writeDrop(dropLines({.playerIndex = 0, .name = "Brannoc"}), 100);
  dir.writeNode(100);
}

TEST(BbsE2E, Node100IsNode100AndNode10sFilesStayUntouched) {
  DoorDir dir;
  layOutNodes10And100(dir);
  const std::string info10 = readBytes(dir.host / "INFO.10"), node10 = readBytes(dir.host / "NODE10.DAT");
  const std::string elsbeth = recordBytes(dir, 2);
  const std::string info100 = readBytes(dir.host / "INFO.100");

  DoorRun run(dir, 100);
  run.toCastle("Brannoc");
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  ASSERT_EQ(run.exitCode(), 0);

  EXPECT_EQ(readBytes(dir.host / "INFO.10"), info10);
  EXPECT_EQ(readBytes(dir.host / "NODE10.DAT"), node10);
  EXPECT_EQ(recordBytes(dir, 2), elsbeth) << "node 10's caller was changed";
  expectDropRewritten(info100, readBytes(dir.host / "INFO.100"), "FAIRY NO");
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
  EXPECT_FALSE(fs::exists(dir.host / "INFO$$$$.10"));
  EXPECT_FALSE(fs::exists(dir.host / "INFO$$$$.100"));
  EXPECT_FALSE(hasErrorLog(dir));
}

// A number the node field cannot hold, or anything but digits right after /N, names no
// node: refused, logged, nothing else touched (no node 0, 2 or -5 is served instead).
TEST(BbsE2E, ANodeNumberPastTheNodeFieldIsRefusedWithNothingTouched) {
  const std::vector<std::vector<std::string>> nodes = {{"/N40000"}, {"/N1.5"}, {"/N", "7"}, {"/N-1"},
                                                       {"/N-5"},    {"/N-32768"}, {"/N2x"}};
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.back());
    DoorDir dir;
    layOutNodes10And100(dir);
    dir.writeDrop(dropLines({}), 40);  // what the first two digits of 40000 would name
    for (int n : {0, 2, 7}) dir.writeDrop(dropLines({}), n);
    dir.writeDrop(dropLines({}), -5);
    const auto before = snapshot(dir);
    std::vector<std::string> args{"/CP" + dir.door.string()};
    args.insert(args.end(), node.begin(), node.end());
    DoorRun run(dir, args);
    ASSERT_EQ(run.exitCode(), 0);
    EXPECT_EQ(logMessages(dir.host / "TAVRIN.ERR"),
              std::vector<std::string>{"Invalid Node Number on CommandLine!!!, Terminating..."});
    fs::remove(dir.host / "TAVRIN.ERR");
    EXPECT_EQ(snapshot(dir), before);
  }
}

// ---- Local mode without a terminal ----------------------------------------------------------

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeEnd(int i) {
    ::close(fds[i]);
    fds[i] = -1;
  }
  // All that comes until every writer has closed it.
  std::string drain() {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;)
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    return got;
  }
  int fds[2] = {-1, -1};
};

// A host that hands the door pipes on standard I/O while the drop file says comm port 0:
// nobody could see or play the visit, so it ends at once instead of at the keyboard
// time-out, logged and told on standard error (here a pipe too, as a BBS keeps it).
TEST(BbsE2E, LocalModeOnAPipePairEndsAtOnceLoggedAndToldOnStandardError) {
  DoorDir dir;
  dir.layOut({.commPort = 0, .fossil = false});
  const auto before = snapshot(dir);
  Pipe in, out, err;
  const int inRead = in.fds[0], outWrite = out.fds[1], errWrite = err.fds[1];
  PtyProcess door = startDoor(dir.host, {"/CP" + dir.door.string(), "/N1"}, true, [=] {
    ::dup2(inRead, 0);
    ::dup2(outWrite, 1);
    ::dup2(errWrite, 2);
  });
  out.closeEnd(1);
  err.closeEnd(1);
  auto status = door.waitForExit(kDoorWait);
  ASSERT_TRUE(status) << "the door still waits";
  EXPECT_TRUE(status->exitedWith(0));
  const std::string message = "No terminal for local mode (comm port 0)!!!, Terminating...";
  EXPECT_EQ(logMessages(dir.host / "TAVRIN.ERR"), std::vector<std::string>{message});
  EXPECT_EQ(err.drain(), "parwick: " + message + " (logged in " + (dir.host / "TAVRIN.ERR").string() + ")\n");
  EXPECT_EQ(out.drain(), "");  // a local visit sends nothing to any line
  fs::remove(dir.host / "TAVRIN.ERR");
  EXPECT_EQ(snapshot(dir), before);

  // check, run the same way (standard output a pipe), says so.
  const AdminResult r = runAdmin({"check", dir.door.string(), "1"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("a visit would end at start-up, logging \"" + message + "\""), std::string::npos) << r.out;
}

// ---- Whole sessions through the VARN stand-in -----------------------------------------------

PtyProcess varn(const DoorDir& dir, int node, const std::string& caller) {
  PtyOptions o = xtermTerminal();
  o.raw = true;
  return PtyProcess::exec(PARWICK_ADMIN_BINARY, {"varn", dir.door.string(), std::to_string(node), caller}, o);
}

// Three callers on nodes 1, 10 and 100 at once: one kisses, one leaves, one hangs up at the
// castle. Each node's files carry its own caller's visit and nobody else's.
TEST(BbsE2E, ThreeNodesAtOnceEachKeepToTheirOwnFiles) {
  DoorDir dir;
  dir.layOut();
  fs::remove(dir.host / "INFO.1");  // the stand-in writes every drop file
  const std::vector<PlayerRecord> players = dir.players;

  PtyProcess brannoc = varn(dir, 1, "brannoc");
  PtyProcess elsbeth = varn(dir, 10, "ELSBETH");
  PtyProcess mordane = varn(dir, 100, "Mordane");
  for (PtyProcess* p : {&brannoc, &elsbeth, &mordane}) ASSERT_TRUE(answerDetection(*p, kDoorWait));
  ASSERT_TRUE(keyAfter(brannoc, "<More>", " ", kDoorWait));
  ASSERT_TRUE(keyAfter(elsbeth, "<More>", " ", kDoorWait));
  ASSERT_TRUE(keyAfter(mordane, "<More>", " ", kDoorWait));
  ASSERT_TRUE(awaitCastle(brannoc, "Brannoc", kDoorWait));
  ASSERT_TRUE(awaitCastle(elsbeth, "Elsbeth", kDoorWait));
  ASSERT_TRUE(awaitCastle(mordane, "Mordane", kDoorWait));

  // The stand-in became the door: the same process, so the BBS's signals reach it.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(mordane.pid()) + "/exe"), fs::canonical(PARWICK_BINARY));
  mordane.hangUp();
  ASSERT_TRUE(keyAfter(elsbeth, "", "q", kDoorWait));
  ASSERT_TRUE(keyAfter(elsbeth, "Press a key ...", " ", kDoorWait));
  ASSERT_TRUE(keyAfter(brannoc, "", "k", kDoorWait));
  ASSERT_TRUE(keyAfter(brannoc, "Press a key ...", " ", kDoorWait));
  for (PtyProcess* p : {&brannoc, &elsbeth, &mordane}) {
    auto status = p->waitForExit(kDoorWait);
    ASSERT_TRUE(status && status->exitedWith(0));
  }

  // Each drop file names its own caller and was written back; only Brannoc's record may
  // have changed (the stone's outcome), Elsbeth's and Mordane's went back as they came.
  const std::vector<std::pair<int, std::string>> nodes = {{1, "Brannoc"}, {10, "Elsbeth"}, {100, "Mordane"}};
  for (const auto& [node, name] : nodes) {
    const auto lines = splitLines(readBytes(dir.host / ("INFO." + std::to_string(node))));
    ASSERT_GE(lines.size(), 14u) << node;
    EXPECT_EQ(lines[5], name);
    EXPECT_EQ(lines[8], "1");
    EXPECT_EQ(lines[11], "FOSSIL");
    EXPECT_TRUE(fs::exists(dir.host / ("NODE" + std::to_string(node) + ".DAT")));
  }
  EXPECT_EQ(recordBytes(dir, 2), encodePlayerKey(players[1]) + encodePlayerData(players[1]));
  EXPECT_EQ(recordBytes(dir, 3), encodePlayerKey(players[2]) + encodePlayerData(players[2]));
  const std::string visits = readBytes(dir.door / "parwick.dat");
  EXPECT_NE(visits.find("1\r\n"), std::string::npos);
  EXPECT_EQ(std::count(visits.begin(), visits.end(), '\n'), 4);  // three "-1" and Brannoc's 1
  // Logged after start-up, in the door's own directory.
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), std::vector<std::string>{"Carrier Lost!!, Terminating..."});
}

// The host's hang-up signal to the process it started reaches the door, before the
// caller's record is read and after.
TEST(BbsE2E, TheStandInsSignalReachesTheDoor) {
  DoorDir dir;
  dir.layOut();
  PtyProcess door = varn(dir, 100, "Brannoc");
  ASSERT_TRUE(answerDetection(door, kDoorWait));
  ASSERT_TRUE(door.readUntil("<More>", kDoorWait));
  ASSERT_EQ(::kill(door.pid(), SIGHUP), 0);
  auto status = door.waitForExit(kDoorWait);
  ASSERT_TRUE(status && status->exitedWith(0));
  // Logged after start-up, in the door's own directory.
  EXPECT_EQ(logMessages(dir.door / "TAVRIN.ERR"), std::vector<std::string>{"Carrier Lost!!, Terminating..."});
  const auto lines = splitLines(readBytes(dir.host / "INFO.100"));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[5], "Brannoc");
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
}

// What VARN's files cannot name is refused before anything is written or run.
TEST(BbsE2E, TheStandInRefusesWhatItCannotWriteForWithNothingTouched) {
  struct Case {
    const char* label;
    std::function<void(DoorDir&)> prepare;
    std::vector<std::string> args;  // after "varn DOORDIR"
    std::function<std::string(const DoorDir&)> says;
  } cases[] = {
      {"a caller PLAYER.DAT does not hold", nullptr, {"7", "Nobody"},
       [](const DoorDir& d) { return "no player named Nobody in " + (d.host / "PLAYER.DAT").string(); }},
      {"a relative VARN directory", [](DoorDir& d) { d.writeConfig("host/"); }, {"7", "Brannoc"},
       [](const DoorDir& d) {
         return "line 1 of " + d.door.string() + "/TAVRIN.DAT, VARN's directory, is not an absolute path: host/";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DoorDir dir;
    dir.layOut();
    if (c.prepare) c.prepare(dir);
    const auto before = snapshot(dir);
    std::vector<std::string> args = {"varn", dir.door.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const AdminResult r = runAdmin(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "parwick-admin varn: " + c.says(dir) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(dir), before);
  }
}

// A name with blanks that a BBS passes unquoted (WWIV's %U) reaches the stand-in as several
// words: they are the one caller's name, joined by single blanks.
TEST(BbsE2E, TheStandInTakesTheRestOfItsWordsAsTheCallersName) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"SIR", "BRANNOC", "OF", "VARN"}, std::vector<std::string>{"Sir Brannoc of Varn"}}) {
    SCOPED_TRACE(words.size());
    DoorDir dir;
    dir.layOut();
    dir.writePlayers({makePlayer("Elsbeth", 7), makePlayer("Sir Brannoc of Varn", 3)});
    std::vector<std::string> args = {"varn", "--files-only", dir.door.string(), "5"};
    args.insert(args.end(), words.begin(), words.end());
    const AdminResult r = runAdmin(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = splitLines(readBytes(dir.host / "INFO.5"));
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[5], "Sir Brannoc of Varn");
  }
}

// With no door beside it, the stand-in runs the installed one or none: never a "parwick"
// that an empty PATH entry finds in VARN's directory, which other users may write.
TEST(BbsE2E, TheStandInNeverRunsADoorFoundOnPath) {
  DoorDir dir;
  dir.layOut();
  const fs::path alone = dir.root / "tool";
  fs::create_directory(alone);
  fs::copy_file(PARWICK_ADMIN_BINARY, alone / "parwick-admin");
  const fs::path planted = dir.host / "parwick", ran = dir.root / "planted-ran";
  writeBytes(planted, "#!/bin/sh\ntouch " + ran.string() + "\n");
  fs::permissions(planted, fs::perms::owner_all);
  const std::string command = (alone / "parwick-admin").string();
  std::vector<std::string> args = {"varn", dir.door.string(), "1", "Brannoc"};
  PtyOptions p;
  p.env = {{"PATH", ":/usr/bin:/bin"}, {"TERM", "xterm"}};
  PtyProcess stand = PtyProcess::exec(command, args, p);
  auto status = stand.waitForExit(kDoorWait);
  ASSERT_TRUE(status);
  EXPECT_FALSE(fs::exists(ran)) << "the planted parwick ran";
  EXPECT_TRUE(status->exitedWith(1));
  EXPECT_NE(stand.transcript().find("parwick-admin varn: no parwick beside " + command), std::string::npos)
      << stand.transcript();
}

// --door's path, relative to where the stand-in started, is the door run in VARN's directory.
TEST(BbsE2E, TheStandInRunsTheDoorItsRelativePathNames) {
  DoorDir dir;
  dir.layOut();
  const fs::path relative = fs::relative(PARWICK_BINARY, fs::current_path());
  PtyOptions o;
  o.raw = true;
  o.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  o.workingDirectory = fs::current_path().string();
  PtyProcess door = PtyProcess::exec(PARWICK_ADMIN_BINARY,
                                     {"varn", "--door", relative.string(), dir.door.string(), "1", "Brannoc"}, o);
  ASSERT_TRUE(toCastle(door, "Brannoc", kDoorWait)) << door.transcript();
  ASSERT_TRUE(keyAfter(door, "", "q", kDoorWait));
  ASSERT_TRUE(keyAfter(door, "Press a key ...", " ", kDoorWait));
  auto status = door.waitForExit(kDoorWait);
  ASSERT_TRUE(status && status->exitedWith(0));
  EXPECT_EQ(readBytes(dir.door / "parwick.dat"), "-1\r\n");
}

}  // namespace
}  // namespace tavrin::test
