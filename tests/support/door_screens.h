/*
 * Builds the expected output as plain byte strings, with no terminal emulation, so a test can
 * compare them directly with what the door sent. The castle screen has a coloured and an
 * uncoloured form that carry the same words, so a change of wording has to be made in both. The
 * coloured strings take their sequences from sgr and go back to colour 3 after each line break,
 * which is the state the next line starts from.
 */
#pragma once
// What the caller is sent for the door's screens, byte for byte, as the tests expect it.
#include <map>
#include <string>

namespace tavrin::test::screens {

inline const std::string ESC = "\x1b";
inline const std::string CRLF = "\r\n";

// The colour sequences the castle's codes turn into, from the builder's start state.
inline std::string sgr(int colour) {
  // Only the colours these screens use are listed; at() throws std::out_of_range for another
  // number, so a new colour needs its entry here first. For example, sgr(10) gives ESC, then
  // "[1;32m".
  static const std::map<int, std::string> codes = {{0, "0;30"},  {2, "0;32"},  {3, "0;36"}, {5, "0;35"},
                                                   {10, "1;32"}, {13, "1;35"}, {15, "1;37"}};
  return ESC + "[" + codes.at(colour) + "m";
}

// A line of the game printed with ANSI, from current colour 3: pieces, CR LF, restore.
inline std::string ansiLine(const std::string& bytes) { return bytes + CRLF + sgr(3); }

inline std::string castleAnsi(const std::string& name) {
  // The two margin blanks come before the colour change, so they are sent while colour 3 is still
  // current. Moving them behind sgr(2) would look the same but break the byte comparison.
  const std::string green = "  " + sgr(2);
  std::string s = ESC + "[2J" + ESC + "[H";
  s += ansiLine("  " + sgr(15) + "The Parwick Stone - The Castle");
  s += ansiLine(sgr(10) + "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
  s += ansiLine(sgr(0) + ". ");
  s += ansiLine(green + "You leave the village and head for Castle Parwick, which is rumored to hold");
  s += ansiLine(green + "the parwick stone, an ancient good luck charm. After arriving at the castle");
  s += ansiLine(green + "and exploring for a few hours, you find a secret door leading up one of the");
  s += ansiLine(green + "towers of the castle.  When you reach the top of the stairs, you see a tiny");
  s += ansiLine(green + "aura surrounding one of the battlements.   You lean over the edge, ready to");
  s += ansiLine(green + "kiss the stone...");
  s += ansiLine(sgr(0) + ". ");
  s += ansiLine(green + "(" + sgr(5) + "K" + sgr(2) + ") Kiss The Parwick Stone            (" + sgr(5) + "Q" +
                sgr(2) + ") Leave The Castle");
  s += ansiLine(sgr(0) + ". ");
  s += ansiLine("  " + sgr(13) + "The Parwick Stone " + sgr(15) + "(? for menu) " + sgr(2) + ": ");
  s += ansiLine("  " + sgr(15) + "(I,Q) ");
  s += ansiLine(sgr(0) + ". ");
  s += ansiLine(green + "Your command, " + sgr(10) + name + " " + sgr(2) + ":");
  return s;
}

// The form feed takes the place of the ANSI clear and home sequences. The trailing blanks after
// the dots and the prompts are part of the expected bytes.
inline std::string castlePlain(const std::string& name) {
  return "\x0c"
         "  The Parwick Stone - The Castle\r\n"
         "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\r\n"
         ". \r\n"
         "  You leave the village and head for Castle Parwick, which is rumored to hold\r\n"
         "  the parwick stone, an ancient good luck charm. After arriving at the castle\r\n"
         "  and exploring for a few hours, you find a secret door leading up one of the\r\n"
         "  towers of the castle.  When you reach the top of the stairs, you see a tiny\r\n"
         "  aura surrounding one of the battlements.   You lean over the edge, ready to\r\n"
         "  kiss the stone...\r\n"
         ". \r\n"
         "  (K) Kiss The Parwick Stone            (Q) Leave The Castle\r\n"
         ". \r\n"
         "  The Parwick Stone (? for menu) : \r\n"
         "  (I,Q) \r\n"
         ". \r\n"
         "  Your command, " +
         name + " :\r\n";
}


// The title line with the whole version field, five fill blanks included.
inline std::string titleAnsi() {
  // Ends just as ansiLine would: CR LF, then colour 3 again.
  return "  " + sgr(2) + "The Parwick Stone" + sgr(10) + " v1.0     " + CRLF + sgr(3);
}

}  // namespace tavrin::test::screens
