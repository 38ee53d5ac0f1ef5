// parwick-admin check on crafted host directories, each held against what the real door
// then does on that node: the message check names is the one the door logs, and exit 0
// means the door reaches the castle. Check runs where and as whom the door runs.
#include <gtest/gtest.h>
#include <grp.h>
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
      {{"check", "/tmp", "100"}, 2, "NODE is a number from 0 to 99"},
      {{"check", "/tmp", "x"}, 2, "NODE is a number from 0 to 99"},
      {{"check", "--help"}, 0, "Usage: parwick-admin check [--json] DOORDIR [NODE]"},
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
