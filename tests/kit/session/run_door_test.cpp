// runDoor on fakes: the door's identity, the body between start-up and the way out, and
// what ends the run.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/door.h"
#include "kit/output/output_room.h"
#include "tavrin/keys.h"
#include "tavrin/output.h"
#include "tavrin/errors.h"
#include "tavrin/player_record.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/testing/fakes.h"
#include "tavrin/text.h"
#include "tavrin/version.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

// Runs runDoor in this process against a door directory on disk, a fake clock and a fake console,
// then checks the session, the files left behind and the console. The constructor lays out the
// directory and changes to its host side, each call passes an identity and a body to runDoor, and
// the accessors read back the log and the caller's record. One body stands for a whole visit, so
// each case in a loop builds a run of its own.
struct InProcessRun {
  InProcessRun() : s(clock, console) {
    dir.layOut({.commPort = 0});
    changeDirectory(dir.host.string());
  }
  int operator()(const DoorIdentity& identity, const DoorBody& body) {
    return runDoor(s, dir.commandTail(), identity, body);
  }
  std::string log() const { return test::readBytes(dir.door / "TAVRIN.ERR"); }
  PlayerRecord caller() const { return test::readPlayer(dir.host / "PLAYER.DAT", 1); }

  // Built before the constructor body changes directory, so it sees the directory the test started
  // in.
  test::KeepWorkingDirectory keep;
  test::DoorDir dir;
  test::FakeClock clock;
  test::FakeConsole console;
  // Constructed from clock and console, so it must stay declared after them.
  Session s;
};

TEST(RunDoor, TheIdentityIsPaddedAndWhatIsMissingIsTheKits) {
  struct Case {
    DoorIdentity identity;
    std::string name, version, programName;
  };
  // The last case shows the cut: 40 letters come down to 30, and the 13 characters of "
  // v12345678901" to the first 10, " v12345678". The empty identity takes every default.
  const Case cases[] = {
      {{.name = "The Lamplighter", .version = " v2.3", .programName = "lamp"}, "The Lamplighter", " v2.3", "lamp"},
      {{}, "tavrin", std::string(" v") + TAVRIN_VERSION_STRING, "tavrin"},
      {{.name = std::string(40, 'x'), .version = " v12345678901"}, std::string(30, 'x'), " v12345678", "tavrin"},
  };
  for (const Case& c : cases) {
    InProcessRun run;
    std::string seenName, seenVersion;
    EXPECT_EQ(run(c.identity, [&](Session& s) {
                seenName = s.doorName;
                seenVersion = s.doorVersion;
              }),
              0);
    // Name and version are compared at full width, so the 15 characters of "The Lamplighter" are
    // expected filled out to 30; programName below is compared as it is.
    EXPECT_EQ(seenName, fixedWidth(c.name, 30));
    EXPECT_EQ(seenVersion, fixedWidth(c.version, 10));
    EXPECT_EQ(run.s.programName, c.programName);
  }
}

TEST(RunDoor, TheBodyRunsAfterStartUpAndReturningFromItWritesBack) {
  InProcessRun run;
  // Starts true so that the check below also fails if the body never runs.
  bool configOpen = true;
  EXPECT_EQ(run({.name = "Door", .version = " v1"},
                [&](Session& s) {
                  configOpen = s.files.isOpen(1);
                  s.record.statGo += 5;
                  s.timeLeft = 20;
                }),
            0);
  EXPECT_FALSE(configOpen);  // start-up's TAVRIN.DAT is closed before the body
  EXPECT_EQ(run.caller().statGo, run.dir.players[0].statGo + 5);
  // The line ends on both sides make 20 a whole line, so 120 or 200 would not match.
  EXPECT_NE(test::readBytes(run.dir.host / "INFO.1").find("\r\n20\r\n"), std::string::npos);
  EXPECT_FALSE(test::pathExists(run.dir.door / "TAVRIN.ERR"));
  EXPECT_EQ(run.console.restores, 1);
}

TEST(RunDoor, AFailureInTheBodyEndsTheRunAsAProgramErrorWithNothingSaved) {
  struct Case {
    const char* name;
    DoorBody body;
    std::string logged;
  };
  const Case cases[] = {
      {"a kit error", [](Session&) { throw KitError{err::kDeviceIo}; }, "Program error #57, Terminating..."},
      {"a retryable kit error", [](Session&) { throw KitError{err::kFileNotFound}; },
       "Program error #53, Terminating..."},
      {"an exception of the door's own", [](Session&) { throw std::runtime_error("oops"); },
       "Program error #5, Terminating..."},
      {"a throw of a number", [](Session&) { throw 42; }, "Program error #5, Terminating..."},
      {"a throw of a type of the door's own", [](Session&) {
         // Not derived from std::exception, so a handler for that type alone would miss it.
         struct Unhappy {};
         throw Unhappy{};
       },
       "Program error #5, Terminating..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessRun run;
    EXPECT_EQ(run({.name = "Door", .version = " v1"},
                  [&](Session& s) {
                    // Changed before the throw, so an untouched record on disk proves that nothing
                    // was saved.
                    s.record.statGo += 5;
                    c.body(s);
                  }),
              0);
    EXPECT_EQ(run.caller(), run.dir.players[0]);
    const std::string log = run.log();
    // Without this guard a short log would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(log.size(), c.logged.size() + 2);
    EXPECT_EQ(log.substr(log.size() - c.logged.size() - 2), c.logged + "\r\n");
  }
}

TEST(RunDoor, TheBodyBeginsInTheColourTheTerminalIsIn) {
  InProcessRun run;
  // The first key answers getKey; the next two, a letter and Enter, answer lineInput.
  run.clock.after(5000, [&] { run.console.press("k"); });
  run.clock.after(6000, [&] { run.console.press("a"); });
  run.clock.after(7000, [&] { run.console.press("\r"); });
  std::vector<std::uint8_t> colours;
  EXPECT_EQ(run({.name = "Door", .version = " v1"},
                [&](Session& s) {
                  clearScreen(s);
                  EXPECT_EQ(getKey(s), "k");  // a wait takes the current colour up again
                  print(s, "x");
                  EXPECT_EQ(lineInput(s, " Name? "), "a");
                  // On row 1 "x" is in column 1, the seven characters of " Name? " fill 2 to 8,
                  // and the echoed "a" lands in 9.
                  for (int column : {1, 3, 9}) colours.push_back(s.output.screen.image().at(1, column).attr);
                }),
            0);
  // "x", the prompt and its echo: grey on black, as the terminal was left, not cyan.
  EXPECT_EQ(colours, (std::vector<std::uint8_t>{0x07, 0x07, 0x07}));
}

}  // namespace
}  // namespace tavrin
