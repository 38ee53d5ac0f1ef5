#include "kit/session/startup.h"

#include <gtest/gtest.h>

#include "tavrin/errors.h"

namespace tavrin {
namespace {

TEST(ParseCommandLine, TakesTheSwitchesOfTheHost) {
  struct Case {
    const char* tail;
    bool pathValid;
    const char* doorPath;
    int node, handshake;
    bool debug, crtc;
  } cases[] = {
      {"/CPC:\\BBS\\DOOR /N2 /HS1", true, "C:\\BBS\\DOOR", 2, 1, false, false},
      // Lower-case switches; the path keeps its case.
      {"/cp/srv/bbs/Door /n1", true, "/srv/bbs/Door", 1, 0, false, false},
      {"/cp/srv/BBS/door /n1 /hs2 /db /m", true, "/srv/BBS/door", 1, 2, true, true},
      // "/n..." and "/m..." inside a Unix path are no switches.
      {"/CP/home/nina/mud/node7 /N3", true, "/home/nina/mud/node7", 3, 0, false, false},
      {"/cp/m/n/db/hs9 /n4", true, "/m/n/db/hs9", 4, 0, false, false},
      // A node number is read whole, never cut to another node's.
      {"/CP/door /N123", true, "/door", 123, 0, false, false},
      {"/CP/door /N100 /HS1", true, "/door", 100, 1, false, false},
      {"/CP/door /N32767", true, "/door", 32767, 0, false, false},
      {"/CP/door /N007", true, "/door", 7, 0, false, false},
      {"/CP/door /N12", true, "/door", 12, 0, false, false},
      {"/CP/door /N1 /HS23", true, "/door", 1, 2, false, false},
      // Written right against the path, "/N" begins no word: the cut fails.
      {"/CPC:\\DOOR/N1", false, "", 0, 0, false, false},
      // No "/N" at all.
      {"/CP/door", false, "", 0, 0, false, false},
      {"/CP/door /HS1", false, "", 0, 1, false, false},
      // The piece ends one character before the tail's end, so a bare "/N" there falls off.
      {"/CP/door /N", false, "", 0, 0, false, false},
      // Leading blanks are skipped; the switches may come in any case.
      {"   /Cp/door /n9", true, "/door", 9, 0, false, false},
      {"/N2 /CP/door /N5 /Db", true, "/door", 2, 0, true, false},
      {"/CP /N1", true, "", 1, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    const CommandLine cl = parseCommandLine(c.tail);
    EXPECT_TRUE(cl.hasPath);
    EXPECT_EQ(cl.pathValid, c.pathValid);
    EXPECT_EQ(cl.doorPath, c.doorPath);
    EXPECT_EQ(cl.nodeNumber, c.node);
    EXPECT_EQ(cl.handshakeType, c.handshake);
    EXPECT_EQ(cl.debug, c.debug);
    EXPECT_EQ(cl.forceColourCrtc, c.crtc);
  }
}

// A node the node field cannot hold, or no whole number, names no node: refused, never
// rounded or cut to another node's number.
TEST(ParseCommandLine, ANodeNumberThatIsNoWholeNodeIsRefused) {
  struct Case {
    const char* tail;
    bool valid;
  } cases[] = {
      {"/CP/door /N32768", false}, {"/CP/door /N1000000", false}, {"/CP/door /N1.5", false},
      {"/CP/door /N-32769", false}, {"/CP/door /N1 /HS1", true},  {"/CP/door /N10", true},
      // Only digits, right after "/N": no blank before them, no sign, nothing after them.
      {"/CP/door /N 7", false},     {"/CP/door /N-1", false},      {"/CP/door /N-5", false},
      {"/CP/door /N-32768", false}, {"/CP/door /N2x", false},      {"/CP/door /N+3", false},
      {"/CP/door /NX", false},      {"/CP/door /N0", true},        {"/CP/door /N00032767", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(parseCommandLine(c.tail).nodeValid, c.valid);
  }
}

TEST(ParseCommandLine, WithoutCpThereIsNoPath) {
  for (const char* tail : {"", "/N1", "/srv/cp/door /n1", "x/CP/door /N1", "/C P/door /N1"}) {
    SCOPED_TRACE(tail);
    const CommandLine cl = parseCommandLine(tail);
    EXPECT_FALSE(cl.hasPath);
    EXPECT_FALSE(cl.pathValid);
  }
}

TEST(CommandTail, JoinsTheArgumentsWithSingleBlanks) {
  char a0[] = "parwick", a1[] = "/cp/srv/door", a2[] = "/n1";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(commandTail(3, argv), "/cp/srv/door /n1");
  EXPECT_EQ(commandTail(1, argv), "");
}

}  // namespace
}  // namespace tavrin
