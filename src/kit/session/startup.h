#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tavrin/session.h"
#include "kit/comm/line_room.h"

namespace tavrin {

// The switches of the host's command line.
struct CommandLine {
  bool hasPath = false;     // "/CP" present
  bool pathValid = false;   // and followed by a word-initial "/N" as required
  std::string doorPath;
  std::int16_t nodeNumber = 0;
  // The number after "/N" is a whole number that fits the node field. Read whole, never
  // cut: node 100 is not node 10.
  bool nodeValid = true;
  std::int16_t handshakeType = 0;
  bool debug = false;
  bool forceColourCrtc = false;
  // A door started straight by a BBS: "-D <drop file>" and an optional "-N <node>", each
  // switch in either case and with "/" for "-".
  bool dropForm = false;
  std::string dropFile;       // "" when -D has no word after it
  bool nodeGiven = false;     // -N, or /N in the VARN form
  // "-P <port>" ("/P<port>" in the VARN form): a loopback TCP port to connect to for the
  // caller's line. 0 for none.
  std::int32_t connectPort = 0;
  bool connectValid = true;
};

// What the caller's terminal sends while the door waits for its answer to ESC[6n (ESC [
// row ; column R), taken a byte at a time whatever the reads' boundaries. Every byte is
// dropped, those before an answer and the answer's own alike, and nothing of them is kept
// but where an answer stands: a caller's flood costs no memory.
class TerminalAnswer {
 public:
  void take(std::uint8_t byte);
  // An ESC came: the terminal answers ANSI's way.
  bool begun() const { return escapeSeen_; }
  // The sequence an ESC began has ended (its final byte, or a byte no sequence holds).
  bool ended() const { return escapeSeen_ && state_ == State::Idle; }
  // Bytes of the sequence under way; a longer one than any answer keeps its count here.
  std::size_t length() const { return length_; }

 private:
  enum class State { Idle, Escape, Sequence };
  State state_ = State::Idle;
  bool escapeSeen_ = false;
  std::size_t length_ = 0;
};

// The line mode a drop file's comm port and FOSSIL flag choose.
LineMode lineModeFor(std::int16_t commPort, std::int16_t fossilMode);

// argv[1..] joined by single blanks.
std::string commandTail(int argc, char** argv);
CommandLine parseCommandLine(std::string_view tail);

// Start-up's reading of the host's files, in the door's order: TAVRIN.DAT, INFO.n (then
// the line mode is known and onceLineModeKnown runs), NODEn.DAT, the caller's record and
// its name against the drop file's. Ends the run as start-up does, or returns with the
// session filled. Needs doorPath and nodeNumber.
void readHostFiles(Session& s, const std::function<void()>& onceLineModeKnown = {});

// Turns a fresh process into a door session, or ends it (never returns then).
void startUp(Session& s, std::string_view commandTail);

}  // namespace tavrin
