// A person who starts the door by hand sees why it stopped: a fatal message goes to the
// error log, and also, as one line naming the log, to a terminal on standard error, but
// never onto the caller's line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tavrin/testing/door_files.h"
#include "support/door_run.h"
#include "tavrin/testing/pty.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

struct NoticeCase {
  const char* label;
  void (*prepare)(DoorDir&);
  std::string (*message)(const DoorDir&);
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.label; }

const NoticeCase kCases[] = {
    // Before the drop file is read: the door cannot know yet whether standard I/O is a caller.
    {"NoConfig", [](DoorDir& d) { fs::remove(d.door / "TAVRIN.DAT"); },
     [](const DoorDir&) -> std::string {
       return "Configfile NOT FOUND or INVALID CommandLine Parameter!!!, Terminating...";
     }},
    // After it: the drop file has said the caller is on standard I/O.
    {"NameDiffers", [](DoorDir& d) { d.writeDrop(dropLines({.name = "Elsbeth"})); },
     [](const DoorDir&) -> std::string { return "Varn PLAYER.DAT Corrupt!!!, Terminating..."; }},
    {"NoNodeFile", [](DoorDir& d) { fs::remove(d.host / "NODE1.DAT"); },
     [](const DoorDir& d) { return (d.host / "NODE1.DAT").string() + " NOT FOUND!!!, Terminating..."; }},
};

std::vector<std::string> doorArgs(const DoorDir& dir) { return {"/CP" + dir.door.string(), "/N1"}; }

void expectNothingOnTheCallersLine(const DoorRun& run, const std::string& message) {
  EXPECT_EQ(run.sent().find(message), std::string::npos) << run.sent();
  EXPECT_EQ(run.sent().find("parwick:"), std::string::npos) << run.sent();
  EXPECT_EQ(run.sent().find("TAVRIN.ERR"), std::string::npos) << run.sent();
}

class DriverModeNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(DriverModeNotice, ReachesAnotherTerminalOnStandardError) {
  DoorDir dir;
  dir.layOut();
  GetParam().prepare(dir);
  const std::string message = GetParam().message(dir);
  ExtraTerminal person;
  DoorRun run(dir, doorArgs(dir), true, [&person] { person.onto(2); });
  person.started();
  EXPECT_EQ(run.exitCode(), 0);
  // The door starts in the host directory, so before the configuration is read the log is there.
  EXPECT_EQ(person.drain(kDoorWait),
            "parwick: " + message + " (logged in " + (dir.host / "TAVRIN.ERR").string() + ")\r\n");
  EXPECT_NE(readBytes(dir.host / "TAVRIN.ERR").find(message + "\r\n"), std::string::npos);
  expectNothingOnTheCallersLine(run, message);
}

TEST_P(DriverModeNotice, NeverWhenStandardErrorIsTheCallersLine) {
  DoorDir dir;
  dir.layOut();
  GetParam().prepare(dir);
  const std::string message = GetParam().message(dir);
  DoorRun run(dir, doorArgs(dir));  // all three standard descriptors are the caller's terminal
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_NE(readBytes(dir.host / "TAVRIN.ERR").find(message + "\r\n"), std::string::npos);
  expectNothingOnTheCallersLine(run, message);
}

TEST_P(DriverModeNotice, NeverWhenStandardErrorIsNoTerminal) {
  DoorDir dir;
  dir.layOut();
  GetParam().prepare(dir);
  const fs::path errors = dir.root / "stderr.txt";
  DoorRun run(dir, doorArgs(dir), true, [errors] {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
  });
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(readBytes(errors), "") << "a host's log file is the host's";
  expectNothingOnTheCallersLine(run, GetParam().message(dir));
}

INSTANTIATE_TEST_SUITE_P(NoticeE2E, DriverModeNotice, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NoticeCase>& info) { return std::string(info.param.label); });

// A host directory whose name holds control bytes (ESC, BEL, and the C1 CSI 0x9B, which
// terminals in 8-bit mode obey) is named in the notice and the log with those bytes as "?",
// its UTF-8 letters as they are: no terminal takes an order from a host's file.
TEST(NoticeE2E, ControlBytesOfAPathNeverReachTheTerminal) {
  DoorDir dir;
  dir.layOut();
  const std::string name = "\x1b]0;X\x07\x9b" "1m\xc3\xa9";
  const fs::path host = dir.root / name;
  fs::create_directory(host);
  fs::copy_file(dir.host / "PLAYER.DAT", host / "PLAYER.DAT");
  dir.writeConfig(host.string() + "/");
  const std::string message = host.string() + "/INFO.1 NOT FOUND!!!, Terminating...";
  ExtraTerminal person;
  DoorRun run(dir, doorArgs(dir), true, [&person] { person.onto(2); });
  person.started();
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(person.drain(kDoorWait), "parwick: " + dir.root.string() + "/?]0;X??1m\xc3\xa9/INFO.1 NOT FOUND!!!, " +
                                         "Terminating... (logged in " + (dir.host / "TAVRIN.ERR").string() + ")\r\n");
  // The log, read on a terminal too, takes the same filtered text.
  const std::string log = readBytes(dir.host / "TAVRIN.ERR");
  EXPECT_NE(log.find(dir.root.string() + "/?]0;X??1m\xc3\xa9/INFO.1 NOT FOUND!!!, Terminating...\r\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find_first_of("\x1b\x07\x9b"), std::string::npos) << log;
  expectNothingOnTheCallersLine(run, message);
}

// Local mode: the door's terminal is the sysop's screen. It shows the banner, then the
// fatal message; once the screen is given back, the notice stays on the terminal.
TEST(NoticeE2E, LocalScreenShowsTheBannerThenTheMessageAndTheNoticeStays) {
  DoorDir dir;
  dir.layOut({.commPort = 0, .fossil = false});
  fs::remove(dir.host / "NODE1.DAT");
  const std::string message = (dir.host / "NODE1.DAT").string() + " NOT FOUND!!!, Terminating...";
  DoorRun run(dir, doorArgs(dir), false);
  VTermScreenReader term;
  auto waitScreen = [&](const std::function<bool()>& done) {
    return static_cast<bool>(run.process.readUntil(
        [&](std::string_view chunk) {
          term.feed(chunk);
          return done();
        },
        kDoorWait));
  };
  ASSERT_TRUE(waitScreen([&] { return term.contains("Tavrin door kit: The Parwick Stone"); })) << term.screenText();
  ASSERT_TRUE(waitScreen([&] { return term.rowText(1) == message.substr(0, 80); })) << term.screenText();
  EXPECT_EQ(run.exitCode(), 0);
  const std::string notice =
      "parwick: " + message + " (logged in " + (dir.host / "TAVRIN.ERR").string() + ")\r\n";
  ASSERT_GE(run.sent().size(), notice.size());
  EXPECT_EQ(run.sent().substr(run.sent().size() - notice.size()), notice);
  EXPECT_NE(readBytes(dir.host / "TAVRIN.ERR").find(message + "\r\n"), std::string::npos);
}

// A log the door's user may not write: the notice says the message was not logged.
TEST(NoticeE2E, SaysSoWhenTheLogCouldNotBeWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the door as another user";
  DoorDir dir;
  dir.layOut();
  dir.writeDrop(dropLines({.name = "Elsbeth"}));
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& d : {dir.root, dir.host, dir.door}) fs::permissions(d, readable);
  ExtraTerminal person;
  DoorRun run(dir, doorArgs(dir), true, [&person] {
    person.onto(2);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
  });
  person.started();
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(person.drain(kDoorWait), "parwick: Varn PLAYER.DAT Corrupt!!!, Terminating... (could not be logged in " +
                                         (dir.host / "TAVRIN.ERR").string() + ")\r\n");
  EXPECT_FALSE(fs::exists(dir.host / "TAVRIN.ERR"));
  expectNothingOnTheCallersLine(run, "Varn PLAYER.DAT Corrupt!!!");
}

// Started by hand in local mode on one terminal, a failure before the drop file has been
// read: the local drop file in the directory the door starts in says the terminal is the
// sysop's, so the screen shows the message and the notice stays after it.
struct EarlyCase {
  const char* label;
  void (*prepare)(DoorDir&);
  const char* message;
};

void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.label; }

class LocalEarlyFailure : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(LocalEarlyFailure, ShowsOnTheTerminalItStartedOn) {
  DoorDir dir;
  dir.layOut({.commPort = 0, .fossil = false});
  GetParam().prepare(dir);
  const std::string message = GetParam().message;
  DoorRun run(dir, doorArgs(dir), false);
  VTermScreenReader term;
  ASSERT_TRUE(run.process.readUntil(
      [&](std::string_view chunk) {
        term.feed(chunk);
        return term.rowText(1) == message;
      },
      kDoorWait))
      << term.screenText();
  EXPECT_EQ(run.exitCode(), 0);
  const std::string notice = "parwick: " + message + " (logged in " + (dir.host / "TAVRIN.ERR").string() + ")\r\n";
  ASSERT_GE(run.sent().size(), notice.size());
  EXPECT_EQ(run.sent().substr(run.sent().size() - notice.size()), notice);
}

INSTANTIATE_TEST_SUITE_P(
    NoticeE2E, LocalEarlyFailure,
    ::testing::Values(EarlyCase{"NoConfig", [](DoorDir& d) { fs::remove(d.door / "TAVRIN.DAT"); },
                                "Configfile NOT FOUND or INVALID CommandLine Parameter!!!, Terminating..."},
                      // A first line of 32 characters: its final "/" is cut by the field.
                      EarlyCase{"HostPathCutAt31",
                                [](DoorDir& d) {
                                  const fs::path longHost = d.root / std::string(31 - d.root.string().size() - 1, 'h');
                                  fs::create_directory(longHost);
                                  fs::copy_file(d.host / "PLAYER.DAT", longHost / "PLAYER.DAT");
                                  d.writeConfig(longHost.string() + "/");
                                },
                                "Invalid configuration file!!!, Terminating..."}),
    [](const ::testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.label); });

// With no drop file where the door starts, standard I/O may be a caller's: nothing shows.
TEST(NoticeE2E, EarlyFailureWithoutADropFileThereShowsNothing) {
  DoorDir dir;
  dir.layOut({.commPort = 0, .fossil = false});
  fs::remove(dir.door / "TAVRIN.DAT");
  fs::rename(dir.host / "INFO.1", dir.root / "INFO.1");
  DoorRun run(dir, doorArgs(dir), false);
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(run.sent().find("Terminating"), std::string::npos) << run.sent();
  EXPECT_EQ(run.sent().find("parwick:"), std::string::npos) << run.sent();
  EXPECT_NE(readBytes(dir.host / "TAVRIN.ERR").find("Configfile NOT FOUND"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
