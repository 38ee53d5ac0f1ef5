/*
 * Builds drop file texts, file names and command tails in memory, hands them to the parsers and
 * compares the results field by field. Two baseline texts, an eleven-line DOOR32.SYS and a 52-line
 * DOOR.SYS, are copied, changed in a few entries and joined into one string, so a wrong result
 * points at the changed entries. An empty problem marks an accepted text; a refused one carries a
 * message and a line counted from 1. The last two tests cover telling the kind by file name and
 * reading the command tail.
 */
#include "kit/files/drop_sources.h"
#include "kit/session/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// The last entry gets its line end too, so n entries make n finished lines and an empty list makes
// an empty text. The end is a parameter because the same entries are also read with LF alone and
// CR alone.
std::string lines(const std::vector<std::string>& ls, const char* end = "\r\n") {
  std::string t;
  for (const auto& l : ls) t += l + end;
  return t;
}

// As ENiGMA½ writes it for every door: telnet, handle -1, its board's name, the user's id.
const std::vector<std::string> kEnigmaDoor32 = {"2", "-1", "115200", "Castle BBS", "7", "Brannoc Ashford",
                                                "Brannoc", "30", "546", "1", "3"};

TEST(Door32Sys, ReadsTheElevenLinesAsABbsWritesThem) {
  const DropReading r = readDoor32Text(lines(kEnigmaDoor32));
  // ASSERT leaves the test at once when the text is refused, so the field checks below run only on
  // an accepted reading.
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.line, DropLine::Socket);
  EXPECT_EQ(r.handle, -1);
  EXPECT_EQ(r.caller.kind, DropKind::Door32);
  EXPECT_EQ(r.caller.lineSpeed, 115200);
  EXPECT_EQ(r.caller.bbsName, "Castle BBS");
  EXPECT_EQ(r.caller.userNumber, 7);
  EXPECT_EQ(r.caller.realName, "Brannoc Ashford");
  EXPECT_EQ(r.caller.handle, "Brannoc");
  EXPECT_EQ(r.caller.securityLevel, 30);
  EXPECT_EQ(r.minutesLeft, 546);
  EXPECT_EQ(r.caller.emulation, 1);
  EXPECT_TRUE(r.nodeGiven);
  EXPECT_EQ(r.node, 3);
}

TEST(Door32Sys, TheLineTypesAndTheirHandles) {
  struct Case {
    std::string type, handle;
    DropLine line;
    std::int32_t socket;
    std::int16_t port;
  };
  for (const Case& c : std::vector<Case>{{"0", "0", DropLine::Local, 0, 0},
                                        {"0", "junk", DropLine::Local, 0, 0},  // local: the handle means nothing
                                        {"1", "2", DropLine::Serial, 0, 2},
                                        {"2", "7", DropLine::Socket, 7, 0},
                                        {" 2 ", " 12 ", DropLine::Socket, 12, 0}}) {
    std::vector<std::string> ls = kEnigmaDoor32;
    ls[0] = c.type;
    ls[1] = c.handle;
    const DropReading r = readDoor32Text(lines(ls, "\n"));  // LF line ends
    ASSERT_EQ(r.problem, "") << c.type << " " << c.handle;
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.handle, c.socket);
    EXPECT_EQ(r.port, c.port);
  }
}

TEST(Door32Sys, StatedDefaults) {
  std::vector<std::string> ls = kEnigmaDoor32;
  ls[2] = "fast";       // speed: 0
  ls[6] = "";           // no alias: the real name
  ls[7] = "sysop";      // security: 0
  ls[8] = "99999";      // minutes: 32767 at most
  ls[9] = "7";          // emulation not 0-4: ASCII
  // Ten lines remain, the fewest a DOOR32.SYS may have, so the text is still accepted. nodeGiven
  // is what tells a missing node line from a node 0.
  ls.pop_back();        // no node line
  const DropReading r = readDoor32Text(lines(ls));
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.caller.lineSpeed, 0);
  EXPECT_EQ(r.caller.handle, "Brannoc Ashford");
  EXPECT_EQ(r.caller.securityLevel, 0);
  EXPECT_EQ(r.minutesLeft, 32767);
  EXPECT_EQ(r.caller.emulation, 0);
  EXPECT_FALSE(r.nodeGiven);
  // Minutes are clamped at both ends, 99999 to 32767 and -5 to 0. Text that is no whole number,
  // such as "12.5", is refused instead.
  ls[8] = "-5";
  EXPECT_EQ(readDoor32Text(lines(ls)).minutesLeft, 0);
}

TEST(Door32Sys, NamesLoseTheirControlBytesAndKeepFortyBytes) {
  std::vector<std::string> ls = kEnigmaDoor32;
  // The explicit length is needed because a plain literal would stop at the NUL after "Bran"; 19
  // also takes in the literal's closing NUL. Dropping ESC, both NULs and the leading blank leaves
  // 15 bytes, so 25 of the 200 x's fit before the cut at 40. The cut must come after the cleaning,
  // or fewer would remain.
  ls[5] = std::string(" Sir\x1b[2J Bran\0noc ", 19) + std::string(200, 'x');
  // Both bytes are control bytes, so the alias is empty only once it is cleaned. The fallback to
  // the real name therefore has to look at the cleaned alias.
  ls[6] = "\x07\x7f";
  const DropReading r = readDoor32Text(lines(ls));
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.caller.realName, "Sir[2J Brannoc " + std::string(25, 'x'));
  EXPECT_EQ(r.caller.realName.size(), 40u);
  EXPECT_EQ(r.caller.handle, r.caller.realName);
}

// As ENiGMA½ writes DOOR.SYS: the 52-line form, COM1: for a caller on its pty.
std::vector<std::string> enigmaDoorSys() {
  // Entry k is line k + 1 of the file. The tests rely on these positions: 0 port, 3 node, 9 real
  // name, 14 security, 18 minutes, 19 graphics, 25 record number, 35 alias. An entry added or
  // removed in the middle shifts all that follow it.
  std::vector<std::string> ls = {"COM1:", "57600", "8", "4", "57600", "Y", "Y", "Y", "Y", "Elsbeth Marrow", "Anywhere",
                                 "123-456-7890", "123-456-7890", "NOPE", "20", "12", "01/05/27", "15360", "256", "GR",
                                 "25", "N", "1,2,3,4,5,6,7", "1", "01/01/99", "9", "Z", "0", "0", "0", "999999",
                                 "03/04/80", "X:\\MAIN\\", "X:\\GEN\\", "Sysop", "Elsbeth", "00:05", "Y", "Y", "Y",
                                 "7", "256", "07/07/90", "10:15", "10:15", "9999", "0", "0", "0", "None", "0", "0"};
  return ls;
}

TEST(DoorSys, ReadsTheFiftyTwoLineForm) {
  const std::vector<std::string> ls = enigmaDoorSys();
  ASSERT_EQ(ls.size(), 52u);
  const DropReading r = readDoorSysText(lines(ls));
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.caller.kind, DropKind::DoorSys);
  EXPECT_EQ(r.line, DropLine::Serial);
  EXPECT_EQ(r.port, 1);
  EXPECT_EQ(r.caller.lineSpeed, 57600);
  EXPECT_EQ(r.node, 4);
  EXPECT_EQ(r.caller.realName, "Elsbeth Marrow");
  EXPECT_EQ(r.caller.handle, "Elsbeth");
  EXPECT_EQ(r.caller.securityLevel, 20);
  EXPECT_EQ(r.minutesLeft, 256);
  EXPECT_EQ(r.caller.emulation, 1);
  EXPECT_EQ(r.caller.userNumber, 9);
}

TEST(DoorSys, ShorterFormsAreReadAsFarAsTheyGo) {
  std::vector<std::string> ls = enigmaDoorSys();
  // Port 0 means a local session, not a serial one.
  ls[0] = "COM0:";
  ls[19] = "NG";
  ls.resize(31);  // the older 31-line form: no alias line
  DropReading r = readDoorSysText(lines(ls, "\n"));
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.line, DropLine::Local);
  EXPECT_EQ(r.caller.handle, "Elsbeth Marrow");
  EXPECT_EQ(r.caller.emulation, 0);
  EXPECT_EQ(r.caller.userNumber, 9);
  // Entry 18 is now the last, which makes exactly the 19 lines DOOR.SYS needs. The "NG" set above
  // is cut away with the rest, so emulation goes from 0 back to its default of 1.
  ls.resize(19);  // up to the minutes: no graphics line (ANSI), no record number (0)
  r = readDoorSysText(lines(ls, "\r"));
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.caller.emulation, 1);
  EXPECT_EQ(r.caller.userNumber, 0);
  // Case, the colon, surrounding blanks and even the COM prefix are optional; each spelling must
  // give port 2.
  for (const char* com : {"com2", "COM2", "2", " COM2: "}) {
    ls[0] = com;
    r = readDoorSysText(lines(ls));
    EXPECT_EQ(r.problem, "") << com;
    EXPECT_EQ(r.port, 2) << com;
  }
}

// The kind chooses the reader, and line is the problemLine expected. For a text that ends too
// early that is the line after the last one present: three lines give 4.
struct Hostile {
  const char* name;
  DropKind kind;
  std::string text;
  int line;
  std::string problem;
};

std::string door32With(std::size_t at, std::string value) {
  std::vector<std::string> ls = kEnigmaDoor32;
  ls[at] = std::move(value);
  return lines(ls);
}
std::string doorSysWith(std::size_t at, std::string value) {
  std::vector<std::string> ls = enigmaDoorSys();
  ls[at] = std::move(value);
  return lines(ls);
}

TEST(DropReaders, HostileFormsEachGetTheirMessage) {
  // A value that is no whole number and one out of range get different messages. 2147483648 is
  // read and then found out of range, while 19 digits already count as no number. Quoted values
  // are made printable and short: a NUL shows as "?", and 5000 nines show as twenty and "...". A
  // text without line ends counts as a single line.
  const std::vector<Hostile> cases = {
      {"empty", DropKind::Door32, "", 1, "the file ends after line 0; DOOR32.SYS needs 10 lines"},
      {"cut short", DropKind::Door32, lines({"2", "5", "38400"}), 4, "the file ends after line 3; DOOR32.SYS needs 10 lines"},
      {"no line ends", DropKind::Door32, std::string(70000, 'x'), 2, "the file ends after line 1; DOOR32.SYS needs 10 lines"},
      {"comm type 3", DropKind::Door32, door32With(0, "3"), 1, "comm type 3 is not from 0 to 2"},
      {"comm type word", DropKind::Door32, door32With(0, "telnet"), 1, "comm type \"telnet\" is not a whole number"},
      {"NUL in a number", DropKind::Door32, door32With(1, std::string("5\0", 2)), 2, "socket handle \"5?\" is not a whole number"},
      {"handle past 32 bits", DropKind::Door32, door32With(1, "2147483648"), 2,
       "socket handle 2147483648 is not from -2147483648 to 2147483647"},
      {"19 digits", DropKind::Door32, door32With(1, "1234567890123456789"), 2,
       "socket handle \"1234567890123456789\" is not a whole number"},
      {"over-long number", DropKind::Door32, door32With(4, std::string(5000, '9')), 5,
       "user record number \"99999999999999999999...\" is not a whole number"},
      {"negative record", DropKind::Door32, door32With(4, "-1"), 5, "user record number -1 is not from 0 to 2147483647"},
      {"no name at all", DropKind::Door32,
       lines({"2", "5", "38400", "B", "1", "\x01\x02", "  ", "1", "5", "1", "1"}), 6,
       "the caller has no name (the real name and the alias are both empty)"},
      {"minutes a fraction", DropKind::Door32, door32With(8, "12.5"), 9, "minutes left \"12.5\" is not a whole number"},
      {"node past 32767", DropKind::Door32, door32With(10, "32768"), 11, "node number 32768 is not from 0 to 32767"},
      {"serial port 0", DropKind::Door32,
       lines({"1", "0", "38400", "B", "1", "R", "H", "1", "5", "1", "1"}), 2, "COM port 0 is not from 1 to 32767"},
      {"DOOR.SYS short", DropKind::DoorSys, lines({"COM1:", "38400"}), 3, "the file ends after line 2; DOOR.SYS needs 19 lines"},
      {"DOOR.SYS port", DropKind::DoorSys, doorSysWith(0, "LPT1:"), 1, "comm port \"LPT1:\" is not COM0: to COM32767:"},
      {"DOOR.SYS node", DropKind::DoorSys, doorSysWith(3, "-2"), 4, "node number -2 is not from 0 to 32767"},
      {"DOOR.SYS minutes", DropKind::DoorSys, doorSysWith(18, ""), 19, "minutes left \"\" is not a whole number"},
      {"DOOR.SYS record", DropKind::DoorSys, doorSysWith(25, "ninth"), 26, "user record number \"ninth\" is not a whole number"},
  };
  for (const Hostile& c : cases) {
    const DropReading r = readDropText(c.kind, c.text);
    EXPECT_EQ(r.problem, c.problem) << c.name;
    EXPECT_EQ(r.problemLine, c.line) << c.name;
  }
  // This reading is filled in by hand, so the message format is checked apart from the readers.
  // The file name, the line and the closing words are added here; problem holds none of them.
  DropReading r;
  r.problem = "comm type 3 is not from 0 to 2";
  r.problemLine = 1;
  EXPECT_EQ(dropProblemMessage(DropKind::Door32, r), "DOOR32.SYS line 1: comm type 3 is not from 0 to 2!!!, Terminating...");
}

// Only the part after the last slash or backslash counts, and it must match in full. A trailing
// slash leaves an empty name, and ".bak" makes a different one.
TEST(DropReaders, TheKindIsToldByTheNameIgnoringCase) {
  EXPECT_EQ(dropKindOfName("/bbs/node3/door32.sys"), DropKind::Door32);
  EXPECT_EQ(dropKindOfName("DOOR32.SYS"), DropKind::Door32);
  EXPECT_EQ(dropKindOfName("temp/Door.Sys"), DropKind::DoorSys);
  EXPECT_EQ(dropKindOfName("C:\\BBS\\DOOR.SYS"), DropKind::DoorSys);
  EXPECT_EQ(dropKindOfName("/bbs/DOOR.SYS.bak"), std::nullopt);
  EXPECT_EQ(dropKindOfName("/bbs/DORINFO1.DEF"), std::nullopt);
  EXPECT_EQ(dropKindOfName("/bbs/door32.sys/"), std::nullopt);
}

TEST(DropCommandLine, TheFormsABbsCanPass) {
  struct Case {
    std::string tail;
    std::string drop;
    bool nodeGiven;
    std::int16_t node;
    std::int32_t port;
  };
  // Options may start with - or /, be in either case, come in any order and have their number
  // joined on or set apart.
  for (const Case& c : std::vector<Case>{
           {"-D /bbs/temp/1/DOOR32.SYS", "/bbs/temp/1/DOOR32.SYS", false, 0, 0},
           {"-D door.sys -N 3", "door.sys", true, 3, 0},
           {"/d DOOR32.SYS /n 100", "DOOR32.SYS", true, 100, 0},
           {"-n 7 -d DOOR32.SYS", "DOOR32.SYS", true, 7, 0},
           {"-D DOOR32.SYS -N12 -P 2323", "DOOR32.SYS", true, 12, 2323},
           {"/D DOOR32.SYS /P50123", "DOOR32.SYS", false, 0, 50123},
       }) {
    const CommandLine cl = parseCommandLine(c.tail);
    EXPECT_TRUE(cl.dropForm) << c.tail;
    EXPECT_EQ(cl.dropFile, c.drop) << c.tail;
    EXPECT_EQ(cl.nodeGiven, c.nodeGiven) << c.tail;
    // The valid flags also hold when the option is absent, so nodeGiven, or a port other than 0,
    // is what shows that a value was passed.
    EXPECT_TRUE(cl.nodeValid) << c.tail;
    EXPECT_EQ(cl.nodeNumber, c.node) << c.tail;
    EXPECT_TRUE(cl.connectValid) << c.tail;
    EXPECT_EQ(cl.connectPort, c.port) << c.tail;
  }
  EXPECT_EQ(parseCommandLine("-D").dropFile, "");
  // An option without its number is as invalid as one out of range. Nodes end at 32767 and ports
  // run from 1 to 65535, so a port 0 that was typed is refused although 0 is also the value for no
  // port.
  EXPECT_FALSE(parseCommandLine("-D DOOR32.SYS -N").nodeValid);
  EXPECT_FALSE(parseCommandLine("-D DOOR32.SYS -N 40000").nodeValid);
  EXPECT_FALSE(parseCommandLine("-D DOOR32.SYS -P 0").connectValid);
  EXPECT_FALSE(parseCommandLine("-D DOOR32.SYS -P 65536").connectValid);
  // Joined values are allowed for the node and the port, yet /DB must not be taken for /D with a
  // file called B.
  EXPECT_FALSE(parseCommandLine("/CP/bbs/door /N1 /DB").dropForm);  // VARN's debug switch
  const CommandLine varn = parseCommandLine("/CP/bbs/door /N1 /P2323");
  EXPECT_TRUE(varn.pathValid);
  EXPECT_EQ(varn.doorPath, "/bbs/door");
  EXPECT_EQ(varn.connectPort, 2323);
  EXPECT_EQ(parseCommandLine("/CP/bbs/door /N1").connectPort, 0);
}

}  // namespace
}  // namespace tavrin
