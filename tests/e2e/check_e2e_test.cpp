// parwick-admin check on crafted host directories, each held against what the real door
// then does on that node: the message check names is the one the door logs, and exit 0
// means the door reaches the castle. Check runs where and as whom the door runs.
#include <gtest/gtest.h>

#include "kit/files/writeback_journal.h"
#include "tavrin/player_record.h"
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// What the real door does on the node.
enum class DoorEnds {
  Castle,          // reaches the castle; leaving writes back and logs nothing
  CastleThenLogs,  // reaches the castle; leaving logs the message
  Logs,            // ends before the title, logging the message
  Forest,          // turns the caller away at the forest, logging nothing
  Silent,          // ends before the title, logging nothing
  TitleThenLogs,   // shows the title, then its key wait logs the message and ends
};

struct CheckCase {
  const char* label;
  void (*prepare)(DoorDir&);
  int checkExit;
  DoorEnds ends;
  std::string (*message)(const DoorDir&);  // named by check, logged by the door; "" for none
  bool asNobody = false;   // both run as an ordinary user, not root
  bool lineOpens = false;  // the door gets as far as the caller's line
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

std::string none(const DoorDir&) { return ""; }

// Every TAVRIN.ERR under the test's directory, as messages without their date and time.
std::vector<std::string> loggedMessages(const DoorDir& dir) {
  std::vector<std::string> messages;
  for (const auto& entry : fs::recursive_directory_iterator(dir.root)) {
    if (entry.path().filename() != "TAVRIN.ERR") continue;
    for (const auto& line : splitLines(readBytes(entry.path())))
      messages.push_back(line.size() >= 19 ? line.substr(19) : line);
  }
  return messages;
}

// Every file under the test's directory with its bytes and its mode.
std::map<std::string, std::string> tree(const DoorDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir.root)) {
    const auto mode = std::to_string(static_cast<int>(entry.status().permissions()));
    files[entry.path().string()] = mode + (entry.is_regular_file() ? ":" + readBytes(entry.path()) : "/");
  }
  return files;
}

// Directories any user may enter and write in, files any user may read.
void openToAll(const DoorDir& dir) {
  for (const fs::path& d : {dir.root, dir.host, dir.door})
    fs::permissions(d, fs::perms::all);
}

std::function<void()> asUser(bool nobody) {
  if (!nobody) return {};
  return [] {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
  };
}

struct Result {
  int code = -1;
  std::string out;
};

Result check(const DoorDir& dir, bool nobody) {
  PtyOptions o;
  o.workingDirectory = dir.host.string();  // where the host starts the door
  o.beforeStart = asUser(nobody);
  PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", dir.door.string(), "1"}, o);
  auto status = p.waitForExit(kDoorWait);
  return {status && status->exited() ? status->code : -1, p.transcript()};
}

const CheckCase kCases[] = {
    {"Healthy", [](DoorDir&) {}, 0, DoorEnds::Castle, none, false, true},
    {"NoConfig", [](DoorDir& d) { fs::remove(d.door / "TAVRIN.DAT"); }, 1, DoorEnds::Logs,
     [](const DoorDir&) -> std::string {
       return "Configfile NOT FOUND or INVALID CommandLine Parameter!!!, Terminating...";
     }},
    {"ShortConfig", [](DoorDir& d) { writeBytes(d.door / "TAVRIN.DAT", joinLines({d.host.string() + "/"})); }, 1,
     DoorEnds::Logs, [](const DoorDir&) -> std::string { return "Program error #62, Terminating..."; }},
    // A first line of 32 characters: the 31-character field cuts its final "/".
    {"HostPathCutAt31",
     [](DoorDir& d) {
       const fs::path longHost = d.root / std::string(31 - d.root.string().size() - 1, 'h');
       fs::rename(d.host, longHost);
       fs::create_directory(d.host);  // the door and check still start here
       d.writeConfig(longHost.string() + "/");
     },
     1, DoorEnds::Logs, [](const DoorDir&) -> std::string { return "Invalid configuration file!!!, Terminating..."; }},
    // Relative: fine while the door starts in the host directory, but the way out runs in the
    // door's directory, where the drop file is not.
    {"RelativeHostPath", [](DoorDir& d) { d.writeConfig("./"); }, 1, DoorEnds::CastleThenLogs,
     [](const DoorDir&) -> std::string { return "./INFO.1 NOT FOUND!!!, Terminating..."; }, false, true},
    {"NoDropFile", [](DoorDir& d) { fs::remove(d.host / "INFO.1"); }, 1, DoorEnds::Logs,
     [](const DoorDir& d) { return (d.host / "INFO.1").string() + " NOT FOUND!!!, Terminating..."; }},
    {"NoNodeFile", [](DoorDir& d) { fs::remove(d.host / "NODE1.DAT"); }, 1, DoorEnds::Logs,
     [](const DoorDir& d) { return (d.host / "NODE1.DAT").string() + " NOT FOUND!!!, Terminating..."; }},
    {"RecordBeyondPlayerFile", [](DoorDir& d) { d.writeDrop(dropLines({.playerIndex = 3})); }, 1, DoorEnds::Logs,
     [](const DoorDir&) -> std::string { return "Program error #5, Terminating..."; }},
    {"RecordBeforePlayerFile", [](DoorDir& d) { d.writeDrop(dropLines({.playerIndex = -1})); }, 1, DoorEnds::Logs,
     [](const DoorDir&) -> std::string { return "Program error #63, Terminating..."; }},
    {"NameDiffersFromRecord", [](DoorDir& d) { d.writeDrop(dropLines({.name = "Elsbeth"})); }, 1, DoorEnds::Logs,
     [](const DoorDir&) -> std::string { return "Varn PLAYER.DAT Corrupt!!!, Terminating..."; }},
    {"PlayerFileUnreadable",
     [](DoorDir& d) {
       openToAll(d);
       fs::permissions(d.host / "PLAYER.DAT", fs::perms::owner_read | fs::perms::owner_write);
     },
     1, DoorEnds::Logs, [](const DoorDir&) -> std::string { return "File access error #70"; }, true},
    // Read at start-up, so the castle is reached; the write-back is what fails.
    {"PlayerFileReadOnly", [](DoorDir& d) { openToAll(d); }, 1, DoorEnds::CastleThenLogs,
     [](const DoorDir&) -> std::string { return "File access error #70"; }, true, true},
    {"HostDirectoryNotWritable",
     [](DoorDir& d) {
       openToAll(d);
       fs::permissions(d.host, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
       fs::permissions(d.host / "PLAYER.DAT", fs::perms::all);
     },
     1, DoorEnds::CastleThenLogs, [](const DoorDir&) -> std::string { return "File access error #70"; }, true, true},
    {"DoorDirectoryNotWritable",
     [](DoorDir& d) {
       openToAll(d);
       fs::permissions(d.door, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
     },
     1, DoorEnds::Silent, none, true, true},
    {"FossilSpeedNotInTheList", [](DoorDir& d) { d.writeDrop(dropLines({.speed = 14400})); }, 1, DoorEnds::Logs,
     [](const DoorDir&) -> std::string { return "Fossil Initialization error!!!, Terminating..."; }},
    {"NoSuchSerialPort", [](DoorDir& d) { d.writeDrop(dropLines({.commPort = 9, .fossil = false})); }, 1,
     DoorEnds::Logs, [](const DoorDir&) -> std::string { return "Comm port open error!!!, Terminating..."; }},
    {"CallerKissedThisPeriod", [](DoorDir& d) { writeBytes(d.door / "parwick.dat", "-1\r\n1\r\n"); }, 1,
     DoorEnds::Forest, none, false, true},
    {"VisitEntryOutOfRange", [](DoorDir& d) { writeBytes(d.door / "parwick.dat", "40000\r\n"); }, 1,
     DoorEnds::Logs, [](const DoorDir&) -> std::string { return "Program error #6, Terminating..."; }, false, true},
    // No regular file where the visit file goes: the door's open fails, where check must not
    // take the name for a free one.
    {"VisitFileIsAFifo", [](DoorDir& d) { ASSERT_EQ(mkfifo((d.door / "parwick.dat").c_str(), 0600), 0); }, 1,
     DoorEnds::Silent, none, false, true},
    {"VisitFileIsADirectory", [](DoorDir& d) { fs::create_directory(d.door / "parwick.dat"); }, 1, DoorEnds::Silent,
     none, false, true},
    // Fewer than three minutes: the title's key wait sends the caller back.
    {"TooFewMinutesLeft", [](DoorDir& d) { d.writeDrop(dropLines({.minutes = 2})); }, 1, DoorEnds::TitleThenLogs,
     [](const DoorDir&) -> std::string { return "Time expired! Terminating ..."; }, false, true},
    {"VisitFileLinksIntoAMissingDirectory",
     [](DoorDir& d) { fs::create_symlink(d.root / "gone" / "parwick.dat", d.door / "parwick.dat"); }, 1,
     DoorEnds::Logs, [](const DoorDir&) -> std::string { return "Program error #76, Terminating..."; }, false, true},
};

class CheckE2E : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckE2E, NamesWhatTheDoorThenDoes) {
  const CheckCase& c = GetParam();
  if (c.asNobody && geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  DoorDir dir;
  dir.layOut();
  c.prepare(dir);
  const std::string message = c.message(dir);
  const auto treeBefore = tree(dir);

  const Result r = check(dir, c.asNobody);
  EXPECT_EQ(r.code, c.checkExit) << r.out;
  const std::string summary = "parwick-admin check: node 1: ";
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  if (!message.empty()) {
    EXPECT_NE(r.out.find("door logs: \"" + message + "\""), std::string::npos) << r.out;
  }
  if (c.ends == DoorEnds::Castle) {
    EXPECT_NE(r.out.find(summary + "a visit would reach the castle\r\n"), std::string::npos) << r.out;
  }
  if (c.ends == DoorEnds::Forest) {
    EXPECT_NE(r.out.find(summary + "the caller would be turned away at the forest"), std::string::npos) << r.out;
  }
  if (c.ends == DoorEnds::Logs) {
    EXPECT_NE(r.out.find(summary + "a visit would end at start-up, logging \"" + message + "\""), std::string::npos)
        << r.out;
  }
  if (c.ends == DoorEnds::TitleThenLogs) {
    EXPECT_NE(r.out.find(summary + "a visit would end at the title, logging \"" + message + "\""), std::string::npos)
        << r.out;
  }
  EXPECT_EQ(tree(dir), treeBefore) << "check wrote something";

  DoorRun run(dir, {"/CP" + dir.door.string(), "/N1"}, true, asUser(c.asNobody));
  if (c.lineOpens) run.answerDetection();
  switch (c.ends) {
    case DoorEnds::Castle:
    case DoorEnds::CastleThenLogs:
      run.keyAfter("<More>", " ");
      run.awaitCastle();
      run.keyAfter("", "Q");
      run.keyAfter("Press a key ...", " ");
      break;
    case DoorEnds::Forest:
      ASSERT_TRUE(run.process.readUntil("You explore the forest", kDoorWait)) << run.sent();
      run.keyAfter("<More>", " ");
      break;
    case DoorEnds::TitleThenLogs:
      ASSERT_TRUE(run.process.readUntil("<More>", kDoorWait)) << run.sent();
      ASSERT_TRUE(run.process.readUntil(message, kDoorWait)) << run.sent();
      break;
    case DoorEnds::Logs:
    case DoorEnds::Silent:
      break;
  }
  EXPECT_EQ(run.exitCode(), 0);
  const bool logs =
      c.ends == DoorEnds::Logs || c.ends == DoorEnds::CastleThenLogs || c.ends == DoorEnds::TitleThenLogs;
  EXPECT_EQ(loggedMessages(dir), logs ? std::vector<std::string>{message} : std::vector<std::string>{});
  if (c.ends == DoorEnds::Logs || c.ends == DoorEnds::Silent) {
    EXPECT_EQ(run.sent().find("The Parwick Stone v1.0"), std::string::npos) << "the title was shown";
  }
}

INSTANTIATE_TEST_SUITE_P(CheckE2E, CheckE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.label); });

TEST(CheckE2E, JsonTellsTheOutcomeAndTheDoorsMessage) {
  DoorDir dir;
  dir.layOut();
  auto json = [&dir] {
    PtyOptions o;
    o.workingDirectory = dir.host.string();
    PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", "--json", dir.door.string()}, o);
    auto status = p.waitForExit(kDoorWait);
    return Result{status && status->exited() ? status->code : -1, p.transcript()};
  };
  Result healthy = json();
  EXPECT_EQ(healthy.code, 0);
  EXPECT_EQ(healthy.out.substr(0, 2), "{\"") << healthy.out;
  EXPECT_NE(healthy.out.find("\"node\":1,\"outcome\":\"castle\",\"doorLogs\":\"\""), std::string::npos) << healthy.out;
  EXPECT_NE(healthy.out.find("\"exit\":0}\r\n"), std::string::npos) << healthy.out;

  dir.writeDrop(dropLines({.name = "Elsbeth"}));
  Result broken = json();
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.out.find("\"outcome\":\"ends-at-start-up\",\"doorLogs\":\"Varn PLAYER.DAT Corrupt!!!, Terminating...\""),
            std::string::npos)
      << broken.out;
  EXPECT_NE(broken.out.find("{\"kind\":\"problem\",\"where\":\"" + (dir.host / "INFO.1").string() + " line 6\""),
            std::string::npos)
      << broken.out;
}

// Another door on the kit: its own file is looked at for access only, never read as
// Parwick's visit entries, and the report speaks of that door.
TEST(CheckE2E, AnotherDoorsVisitFileIsCheckedForAccessOnly) {
  DoorDir dir;
  dir.layOut();
  writeBytes(dir.door / "parwick.dat", "1\r\n");  // would turn the caller away at Parwick's forest
  writeBytes(dir.door / "lamps.dat", "1 12-22-2026\r\n");
  auto checkWith = [&dir](const std::string& name) {
    PtyOptions o;
    o.workingDirectory = dir.host.string();
    PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", "--visit-file", name, dir.door.string()}, o);
    auto status = p.waitForExit(kDoorWait);
    return Result{status && status->exited() ? status->code : -1, p.transcript()};
  };
  const Result lamps = checkWith("lamps.dat");
  EXPECT_EQ(lamps.code, 0) << lamps.out;
  EXPECT_NE(lamps.out.find("a visit would reach the door's own screens\r\n"), std::string::npos) << lamps.out;
  EXPECT_EQ(lamps.out.find("forest"), std::string::npos) << lamps.out;

  fs::remove(dir.door / "lamps.dat");
  fs::create_directory(dir.door / "lamps.dat");
  const Result gone = checkWith("lamps.dat");
  EXPECT_EQ(gone.code, 1) << gone.out;
  EXPECT_NE(gone.out.find("PROBLEM " + (dir.door / "lamps.dat").string()), std::string::npos) << gone.out;

  EXPECT_EQ(checkWith("PARWICK.DAT").code, 1);  // Parwick's own, by any spelling: the caller is turned away
}

// TAVRIN.DAT names a host directory with control bytes (ESC, BEL, the C1 CSI 0x9B): check
// names the files below it with those bytes written out, so the terminal obeys none.
TEST(CheckE2E, ControlBytesOfAHostPathAreShownNotObeyed) {
  DoorDir dir;
  dir.layOut();
  const std::string host = dir.root.string() + "/\x1b]2;X\x07\x9b" "1m/";
  fs::create_directory(host);
  fs::copy_file(dir.host / "PLAYER.DAT", host + "PLAYER.DAT");
  dir.writeConfig(host);
  const Result r = check(dir, false);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("PROBLEM " + dir.root.string() + "/\\x1b]2;X\\x07\\x9b1m/INFO.1\r\n"), std::string::npos) << r.out;
  for (const char raw : {'\x1b', '\x07', '\x9b'}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
}

TEST(CheckE2E, UsageErrorsExitTwoAndHelpExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"check"}, 2, "parwick-admin check: "},
      {{"check", "/tmp", "1", "2"}, 2, "parwick-admin check: "},
      {{"check", "--yaml", "/tmp"}, 2, "parwick-admin check: unknown option --yaml"},
      {{"check", "/tmp", "32768"}, 2, "NODE is a number from 0 to 32767"},
      {{"check", "/tmp", "x"}, 2, "NODE is a number from 0 to 32767"},
      {{"check", "--visit-file"}, 2, "--visit-file needs a file name in DOORDIR"},
      {{"check", "--visit-file", "a/b", "/tmp"}, 2, "--visit-file needs a file name in DOORDIR"},
      {{"check", "--help"}, 0, "Usage: parwick-admin check [--json] [--visit-file NAME] DOORDIR [NODE]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, c.args);
    auto status = p.waitForExit(kDoorWait);
    ASSERT_TRUE(status && status->exited());
    EXPECT_EQ(status->code, c.code);
    EXPECT_NE(p.transcript().find(c.says), std::string::npos) << p.transcript();
  }
}

// Where check says the error log goes is where the door then logs.
TEST(CheckE2E, TheErrorLogIsWhereCheckSays) {
  for (bool marker : {true, false}) {
    SCOPED_TRACE(marker ? "TAVRIN1.DAT in the kit's data directory" : "no TAVRIN1.DAT");
    DoorDir dir;
    dir.layOut();
    const fs::path kit = dir.root / "kit";
    fs::create_directory(kit);
    if (marker) writeBytes(kit / "TAVRIN1.DAT", "");
    const std::string host = dir.host.string() + "/";
    writeBytes(dir.door / "TAVRIN.DAT", joinLines({host, kit.string() + "/", "Test BBS", "Sysop", "Varn", "Parwick"}));
    dir.writeDrop(dropLines({.name = "Elsbeth"}));
    const Result r = check(dir, false);
    EXPECT_EQ(r.code, 1);
    const fs::path log = marker ? kit / "TAVRIN.ERR" : dir.host / "TAVRIN.ERR";  // the door starts in host
    const std::string says = marker ? "note    the error log\r\n  read:      " + log.string() + "\r\n"
                                    : "in the directory the BBS starts the door in for start-up failures";
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;

    DoorRun run(dir, {"/CP" + dir.door.string(), "/N1"});
    EXPECT_EQ(run.exitCode(), 0);
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(readBytes(log).substr(19), "Varn PLAYER.DAT Corrupt!!!, Terminating...\r\n");
    EXPECT_EQ(loggedMessages(dir).size(), 1u);
  }
}

// A serial port whose device this machine lacks: check names the device, the door fails to
// open it.
TEST(CheckE2E, SerialDeviceThatIsNotThere) {
  if (fs::exists("/dev/ttyS3")) GTEST_SKIP() << "this machine has /dev/ttyS3";
  DoorDir dir;
  dir.layOut({.commPort = 4, .fossil = false});
  const Result r = check(dir, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("serial mode: there is no serial device /dev/ttyS3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("door logs: \"Comm port open error!!!, Terminating...\""), std::string::npos) << r.out;
  DoorRun run(dir, {"/CP" + dir.door.string(), "/N1"});
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(loggedMessages(dir), std::vector<std::string>{"Comm port open error!!!, Terminating..."});
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

void setDropLine(const DoorDir& d, std::size_t index, const std::string& text) {
  std::vector<std::string> lines = splitLines(readBytes(d.host / "INFO.1"));
  lines[index] = text;
  writeBytes(d.host / "INFO.1", joinLines(lines));
}

void setConfigLine(const DoorDir& d, std::size_t index, const std::string& text) {
  std::vector<std::string> lines = splitLines(readBytes(d.door / "TAVRIN.DAT"));
  lines[index] = text;
  writeBytes(d.door / "TAVRIN.DAT", joinLines(lines));
}

// What check says names the line, the thing that is there, and advice the door's rules allow.
struct TextCase {
  const char* label;
  void (*prepare)(DoorDir&);
  std::string (*says)(const DoorDir&);
  bool asNobody = false;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

const TextCase kTexts[] = {
    {"MinutesOverflowNamesLine5", [](DoorDir& d) { setDropLine(d, 4, "40000"); },
     [](const DoorDir& d) { return "PROBLEM " + (d.host / "INFO.1").string() + " line 5\r\n"; }},
    {"PortOverflowNamesLine9", [](DoorDir& d) { setDropLine(d, 8, "70000"); },
     [](const DoorDir& d) { return "PROBLEM " + (d.host / "INFO.1").string() + " line 9\r\n"; }},
    {"SpeedOverflowNamesLine10", [](DoorDir& d) { setDropLine(d, 9, "99999999999"); },
     [](const DoorDir& d) { return "PROBLEM " + (d.host / "INFO.1").string() + " line 10\r\n"; }},
    {"DropFileIsADirectory",
     [](DoorDir& d) {
       fs::remove(d.host / "INFO.1");
       fs::create_directory(d.host / "INFO.1");
     },
     [](const DoorDir&) -> std::string { return "read:      a directory\r\n"; }},
    {"NodeFileIsAFifo",
     [](DoorDir& d) {
       fs::remove(d.host / "NODE1.DAT");
       ASSERT_EQ(mkfifo((d.host / "NODE1.DAT").c_str(), 0644), 0);
     },
     [](const DoorDir&) -> std::string { return "read:      a FIFO\r\n"; }},
    {"PlayerFileDanglingLink",
     [](DoorDir& d) {
       fs::remove(d.host / "PLAYER.DAT");
       fs::create_symlink(d.root / "gone.dat", d.host / "PLAYER.DAT");
     },
     [](const DoorDir& d) { return "there is a symbolic link to the missing " + (d.root / "gone.dat").string(); }},
    {"ConfigIsDevNull",
     [](DoorDir& d) {
       fs::remove(d.door / "TAVRIN.DAT");
       fs::create_symlink("/dev/null", d.door / "TAVRIN.DAT");
     },
     [](const DoorDir&) -> std::string { return "read:      a character device\r\n"; }},
    {"HostDirectoryNotSearchable",
     [](DoorDir& d) {
       openToAll(d);
       fs::permissions(d.host, fs::perms::owner_all | fs::perms::others_read, fs::perm_options::replace);
     },
     [](const DoorDir& d) {
       return "a directory on the way this user may not search (no x permission): " + d.host.string();
     },
     true},
    {"HostLineOf31WithoutSlashIsAdvisedWithinTheField",
     [](DoorDir& d) {
       const fs::path longHost = d.root / std::string(31 - d.root.string().size() - 1, 'h');
       fs::rename(d.host, longHost);
       fs::create_directory(d.host);
       d.writeConfig(longHost.string());
     },
     [](const DoorDir&) -> std::string { return "write a directory of at most 30 characters followed by \"/\""; }},
    {"KitLineEmptySaysWhatTheDoorDoes", [](DoorDir& d) { setConfigLine(d, 1, ""); },
     [](const DoorDir&) -> std::string { return "an empty directory line becomes \"/\": the door looks for /TAVRIN1.DAT"; }},
    {"OverlongHostLineWhoseCutKeepsItsSlashIsANote",
     [](DoorDir& d) {
       std::string line = d.host.string() + "/";
       setConfigLine(d, 0, line + std::string(31 - line.size(), ' ') + "junk");
     },
     [](const DoorDir& d) {
       return "note    " + (d.door / "TAVRIN.DAT").string() + " line 1\r\n";
     }},
    {"LogThatIsADirectoryReachesOnlyStandardError",
     [](DoorDir& d) {
       fs::create_directory(d.door / "TAVRIN.ERR");
       writeBytes(d.door / "parwick.dat", "99999\r\n");
     },
     [](const DoorDir&) -> std::string { return "the door's message reaches only its standard error"; }},
    {"StartDirectoryNotWritableReachesOnlyStandardError",
     [](DoorDir& d) {
       openToAll(d);
       d.writeDrop(dropLines({.name = "Elsbeth"}));
       fs::permissions(d.host, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                       fs::perm_options::replace);
     },
     [](const DoorDir&) -> std::string { return "the door's message reaches only its standard error"; }, true},
    {"RelativeKitDirectoryUnderTheStartDirectory",
     [](DoorDir& d) {
       fs::create_directory(d.host / "kit");
       writeBytes(d.host / "kit" / "TAVRIN1.DAT", "");
       setConfigLine(d, 1, "kit/");
       d.writeDrop(dropLines({.name = "Elsbeth"}));
     },
     [](const DoorDir& d) { return "start-up failures are logged in " + (d.host / "kit" / "TAVRIN.ERR").string(); }},
    {"LeftoverTemporaryIsNamed", [](DoorDir& d) { writeBytes(d.host / "INFO$$$$.1.999999999", "x"); },
     [](const DoorDir& d) {
       return "note    " + (d.host / "INFO$$$$.1.999999999").string() + "\r\n  read:      no door holds its lock";
     }},
    // A door killed after writing the record, before its rename: the next door undoes it.
    {"InterruptedWriteBackIsNamed",
     [](DoorDir& d) {
       JournalEntry e;
       e.node = 1;
       e.players = (d.host / "PLAYER.DAT").string();
       const std::string players = readBytes(d.host / "PLAYER.DAT");
       e.oldLength = static_cast<std::int64_t>(players.size());
       e.oldBytes = players.substr(0, kPlayerRecordLength);
       e.newBytes = e.oldBytes;
       e.newBytes[100] = static_cast<char>(e.newBytes[100] + 1);
       e.target = (d.host / "INFO.1").string();
       e.temporary = (d.host / "INFO$$$$.1.00000000000000ab").string();
       e.oldText = readBytes(d.host / "INFO.1");
       e.newText = e.oldText;
       writeBytes(e.temporary, e.newText);
       writeBytes(d.door / "JOURNAL.1", encodeJournal(e));
     },
     [](const DoorDir& d) {
       return "note    " + (d.door / "JOURNAL.1").string() +
              "\r\n  read:      an interrupted write-back, before its rename\r\n  meaning:   it will be undone";
     }},
};

class CheckTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(CheckTexts, SayWhatIsThereAndWhatHelps) {
  const TextCase& c = GetParam();
  if (c.asNobody && geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  DoorDir dir;
  dir.layOut();
  c.prepare(dir);
  const Result r = check(dir, c.asNobody);
  EXPECT_NE(r.out.find(c.says(dir)), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(CheckTexts, CheckTexts, ::testing::ValuesIn(kTexts),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

// Nothing of the host's or the kit's is opened for writing or created, not even for a moment:
// a tool that watches the directories sees only reads.
TEST(CheckE2E, OpensNothingForWriting) {
  DoorDir dir;
  dir.layOut();
  writeBytes(dir.door / "parwick.dat", "-1\r\n");
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  const std::uint32_t writes = IN_CLOSE_WRITE | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_TO;
  for (const fs::path& d : {dir.host, dir.door}) ASSERT_GE(inotify_add_watch(watch, d.c_str(), writes), 0);
  const Result r = check(dir, false);
  EXPECT_EQ(r.code, 0) << r.out;
  char events[4096];
  const ssize_t n = ::read(watch, events, sizeof events);
  ::close(watch);
  std::string seen;
  for (ssize_t at = 0; at < n;) {
    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
    seen += std::string(e->len ? e->name : "") + " mask " + std::to_string(e->mask) + "\n";
    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
  }
  EXPECT_EQ(seen, "");
}

// A caller with a spoiled visit: the top level of --json names the message the door logs.
TEST(CheckE2E, JsonNamesTheMessageOfASpoiledVisit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  DoorDir dir;
  dir.layOut();
  openToAll(dir);
  PtyOptions o;
  o.workingDirectory = dir.host.string();
  o.beforeStart = asUser(true);
  PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", "--json", dir.door.string()}, o);
  ASSERT_TRUE(p.waitForExit(kDoorWait));
  EXPECT_NE(p.transcript().find("\"outcome\":\"castle\",\"doorLogs\":\"File access error #70\""), std::string::npos)
      << p.transcript();
}

// Under a file-size limit below the caller's record but above the drop file, only a visit
// that changes the record writes it: a kiss is spoiled, a visit without one is written back.
TEST(CheckE2E, AFileSizeLimitBelowTheRecordSpoilsAKiss) {
  DoorDir dir;
  dir.layOut();
  dir.writeDrop(dropLines({.playerIndex = 2, .name = "Mordane"}));  // the record ends at byte 708
  PtyOptions o;
  o.workingDirectory = dir.host.string();
  o.beforeStart = [] {
    const rlimit r{600, 600};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(126);
  };
  const std::string record = (dir.host / "PLAYER.DAT").string() + " record 3";
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"check", dir.door.string(), "1"};
    if (json) args.insert(args.begin() + 1, "--json");
    PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, args, o);
    const auto status = p.waitForExit(kDoorWait);
    const std::string out = p.transcript();
    ASSERT_TRUE(status && status->exitedWith(1)) << out;
    if (json) {
      EXPECT_NE(out.find("\"outcome\":\"castle\",\"doorLogs\":\"\""), std::string::npos) << out;
      EXPECT_NE(out.find("{\"kind\":\"kiss-problem\",\"where\":\"" + record + "\""), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("PROBLEM for a kiss: " + record), std::string::npos) << out;
      EXPECT_NE(out.find("door logs: \"Program error #61, Terminating...\""), std::string::npos) << out;
      EXPECT_NE(out.find("node 1: a visit would reach the castle and be written back, but 1 problem spoils a kiss\r\n"),
                std::string::npos)
          << out;
    }
  }
}

// Paths are the file system's bytes: in JSON valid UTF-8 stays as it is, a byte no UTF-8
// decodes is U+DC80 plus the byte, and a control character is escaped.
TEST(CheckE2E, JsonGivesAPathsBytes) {
  DoorDir dir;
  dir.layOut();
  const std::string name = "d\xc3\xb6r\xff\x1b";
  fs::create_directory_symlink(dir.door, dir.root / name);
  PtyOptions o;
  o.workingDirectory = dir.host.string();
  PtyProcess p = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"check", "--json", (dir.root / name).string()}, o);
  const auto status = p.waitForExit(kDoorWait);
  ASSERT_TRUE(status && status->exitedWith(0)) << p.transcript();
  EXPECT_NE(p.transcript().find("{\"door\":\"" + dir.root.string() + "/d\xc3\xb6r\\udcff\\u001b\","), std::string::npos)
      << p.transcript();
}

}  // namespace
}  // namespace tavrin::test
