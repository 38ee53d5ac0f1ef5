#pragma once
// The host's drop file, whichever kind: one source chosen at start-up reads it into the
// caller's details and the line, and says what the way out writes back. INFO.n keeps its
// own reader (drop_file.h); DOOR32.SYS and DOOR.SYS are read here, from their text, so the
// same rules serve the door, `parwick-admin check` and the fuzzer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/caller.h"

namespace tavrin {
struct Session;

// The kind a drop file's name tells, its last component compared ignoring case:
// DOOR32.SYS or DOOR.SYS. Nothing for any other name.
std::optional<DropKind> dropKindOfName(std::string_view path);
// "DOOR32.SYS", "DOOR.SYS", "INFO.n" (n the node).
std::string dropKindName(DropKind kind, std::int16_t node);

// Only INFO.n is written back at an orderly way out; the BBS reads neither DOOR32.SYS nor
// DOOR.SYS back, so those are left as they are.
inline bool dropWrittenBack(DropKind kind) { return kind == DropKind::Info; }

// How the file says the caller is reached.
enum class DropLine : std::int16_t {
  Local = 0,     // the sysop's own terminal
  Serial = 1,    // `port`, through TAVRIN.TTY's rules; DOOR.SYS's COMn: is standard I/O
                 // unless TAVRIN.TTY names a device for it (the start-up decides)
  Socket = 2,    // `handle`, a connected stream socket the BBS left open; a handle below 0
                 // (ENiGMA½ writes -1) or a standard descriptor hands none over: the
                 // caller is on standard I/O
};

// A drop file read. `problem` is empty when it was read; else it says what is wrong
// (without the file's name), and `line` which line, 0 for the file as a whole.
struct DropReading {
  CallerDetails caller;
  DropLine line = DropLine::Local;
  std::int32_t handle = 0;    // comm type 2: the socket's descriptor number
  std::int16_t port = 0;      // serial: the COM port
  std::int16_t node = 0;      // 0..32767
  bool nodeGiven = false;     // false when the file has no node line
  std::int16_t minutesLeft = 0;  // below 0 counts as 0, above 32767 as 32767
  std::string problem;
  int problemLine = 0;
};

// More than this is no drop file: start-up reads no further, and says so.
inline constexpr std::size_t kDropFileLimit = 64 * 1024;

// The text of DOOR32.SYS (eleven lines) or DOOR.SYS (the 52-line form, or the first 20 at
// least): line ends CR LF, LF or CR; blanks around a number are ignored; control bytes in
// a name are dropped and a name is kept to its first 40 bytes. A number out of its field
// or no number where one is needed is a problem; so are missing lines the door needs.
DropReading readDoor32Text(std::string_view text);
DropReading readDoorSysText(std::string_view text);
DropReading readDropText(DropKind kind, std::string_view text);

// Start-up's reading of a DOOR32.SYS or DOOR.SYS at path into the session: the caller's
// details, the node (unless the command line gave one), the minutes left, ANSI and RIP.
// A file missing, unreadable or with a problem ends start-up with its message; returns the
// reading for the line.
DropReading readDropSource(Session& s, DropKind kind, const std::string& path);

// The fatal message for a reading's problem, as the door logs it.
std::string dropProblemMessage(DropKind kind, const DropReading& r);

}  // namespace tavrin
