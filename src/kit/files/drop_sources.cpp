/*
 * Turns the text of a DOOR32.SYS or DOOR.SYS file into a DropReading and loads a good one into the
 * session. The text is cut into lines, and a Reader hands them out by number, checks ranges and
 * records the first problem in the reading. Each format's function stops at a needed field that
 * fails, so a reading with a problem is only partly filled and its problem must be looked at
 * first. readDropSource does that: it loads the file, picks the format by kind, ends with a
 * message on a problem, and only then copies values to the session.
 */
#include "kit/files/drop_sources.h"
#include "kit/session/exit_room.h"

#include <limits>
#include <vector>

#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/files.h"
#include "tavrin/session.h"
#include "tavrin/shared_files.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

constexpr std::size_t kNameLimit = 40;
constexpr std::size_t kMostLines = 64;  // the longest known form has 52

// The file's lines, each as it stands (any of the three line ends; no end on the last).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // A line end at the very end of the text adds no empty line, but blank lines between others
  // count: "a\r\n\r\nb" gives "a", "" and "b". Lines past kMostLines are ignored.
  while (at < text.size() && lines.size() < kMostLines) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    // CR LF is one line end. Taken as two, it would put an empty line after each real one and
    // shift every field's line number.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    at = end + 1;
  }
  return lines;
}

// The result is a view into the same text, so it lives no longer than that text; all blanks give
// an empty view.
std::string_view blanksOff(std::string_view t) {
  const std::size_t b = t.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return t.substr(b, t.find_last_not_of(" \t") - b + 1);
}

// A whole number and nothing else (a sign allowed), or nothing. Digits past 18 are no number.
std::optional<std::int64_t> wholeNumber(std::string_view t) {
  t = blanksOff(t);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // Checked after the sign is gone, so "-" alone is no number. Eighteen digits always fit 64 bits,
  // so the loop below cannot overflow; leading zeros count towards the 18.
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Shown in a message: printable ASCII only, and no more than 20 bytes of it.
std::string shown(std::string_view t) {
  std::string out = "\"";
  for (std::size_t i = 0; i < t.size() && i < 20; ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  if (t.size() > 20) out += "...";
  return out + "\"";
}

// A name as a door can show it: control bytes dropped, blanks trimmed, 40 bytes at most.
std::string nameOf(std::string_view t) {
  std::string out;
  for (char ch : t) {
    // Bytes from 0x80 up are kept in a name. Compared as a signed char they would be negative and
    // be dropped as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) continue;
    out += ch;
  }
  out = std::string(blanksOff(out));
  // The cut can leave a blank at the end, hence the second trim: 39 letters, a blank and more text
  // become the 39 letters.
  if (out.size() > kNameLimit) out = std::string(blanksOff(std::string_view(out).substr(0, kNameLimit)));
  return out;
}

// Holds views into the text and a reference to the reading, so both must outlive it. Line numbers
// start at 1, as in the format lists; 0 must not be passed to at().
class Reader {
 public:
  Reader(std::string_view text, DropReading& r) : lines_(splitLines(text)), r_(r) {}
  bool has(int line) const { return static_cast<std::size_t>(line) <= lines_.size(); }
  std::string_view at(int line) const { return has(line) ? lines_[line - 1] : std::string_view{}; }
  std::size_t count() const { return lines_.size(); }
  // Keeps the first problem only, and returns false so that a check can fail and report in one
  // statement.
  bool fail(int line, std::string why) {
    if (r_.problem.empty()) {
      r_.problem = std::move(why);
      r_.problemLine = line;
    }
    return false;
  }
  // A number the door needs, within [low, high].
  bool number(int line, const char* what, std::int64_t low, std::int64_t high, std::int64_t& out) {
    const auto v = wholeNumber(at(line));
    // A line past the end reads as empty, so it fails here just as a blank one does. `out` is left
    // as it was on failure.
    if (!v) return fail(line, std::string(what) + " " + shown(at(line)) + " is not a whole number");
    if (*v < low || *v > high)
      return fail(line, std::string(what) + " " + std::to_string(*v) + " is not from " + std::to_string(low) + " to " +
                            std::to_string(high));
    out = *v;
    return true;
  }
  // A number the door can do without: outside [low, high] or none, it is `otherwise`.
  std::int64_t numberOr(int line, std::int64_t low, std::int64_t high, std::int64_t otherwise) const {
    const auto v = wholeNumber(at(line));
    return v && *v >= low && *v <= high ? *v : otherwise;
  }

 private:
  std::vector<std::string_view> lines_;
  DropReading& r_;
};

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

std::int16_t minutesFrom(std::int64_t v) {
  return static_cast<std::int16_t>(v < 0 ? 0 : v > 32767 ? 32767 : v);
}

bool needLines(Reader& in, int needed, const char* kind) {
  if (static_cast<int>(in.count()) >= needed) return true;
  return in.fail(static_cast<int>(in.count()) + 1, std::string("the file ends after line ") + std::to_string(in.count()) +
                                                      "; " + kind + " needs " + std::to_string(needed) + " lines");
}

bool takeNames(Reader& in, DropReading& r, int realLine, int handleLine) {
  r.caller.realName = nameOf(in.at(realLine));
  r.caller.handle = handleLine > 0 && in.has(handleLine) ? nameOf(in.at(handleLine)) : "";
  // Each name stands in for the other when one is empty, so after these two lines the handle is
  // empty only if both were.
  if (r.caller.handle.empty()) r.caller.handle = r.caller.realName;
  if (r.caller.realName.empty()) r.caller.realName = r.caller.handle;
  if (r.caller.handle.empty())
    return in.fail(realLine, "the caller has no name (the real name and the alias are both empty)");
  return true;
}

}  // namespace

std::optional<DropKind> dropKindOfName(std::string_view path) {
  // Either slash ends the directory part, whatever the platform; a path ending in a slash has an
  // empty name and gives nothing.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string name = upperAscii(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name == "DOOR32.SYS") return DropKind::Door32;
  if (name == "DOOR.SYS") return DropKind::DoorSys;
  return std::nullopt;
}

std::string dropKindName(DropKind kind, std::int16_t node) {
  switch (kind) {
    case DropKind::Door32: return "DOOR32.SYS";
    case DropKind::DoorSys: return "DOOR.SYS";
    case DropKind::Info: break;
  }
  return "INFO." + std::to_string(node);
}

// DOOR32.SYS: 1 comm type (0 local, 1 serial, 2 telnet), 2 the comm or socket handle,
// 3 the line speed, 4 the BBS's name, 5 the user's record number, 6 real name, 7 handle,
// 8 security level, 9 minutes left, 10 emulation, 11 node.
DropReading readDoor32Text(std::string_view text) {
  DropReading r;
  r.caller.kind = DropKind::Door32;
  Reader in(text, r);
  if (!needLines(in, 10, "DOOR32.SYS")) return r;
  std::int64_t type = 0, handle = 0, record = 0, minutes = 0;
  if (!in.number(1, "comm type", 0, 2, type)) return r;
  r.line = static_cast<DropLine>(type);
  if (type == 1) {
    if (!in.number(2, "COM port", 1, 32767, handle)) return r;
    r.port = static_cast<std::int16_t>(handle);
  } else if (type == 2) {
    if (!in.number(2, "socket handle", kInt32Min, kInt32Max, handle)) return r;
    r.handle = static_cast<std::int32_t>(handle);
  }
  r.caller.lineSpeed = static_cast<std::int32_t>(in.numberOr(3, 0, kInt32Max, 0));
  r.caller.bbsName = nameOf(in.at(4));
  if (!in.number(5, "user record number", 0, kInt32Max, record)) return r;
  r.caller.userNumber = static_cast<std::int32_t>(record);
  if (!takeNames(in, r, 6, 7)) return r;
  r.caller.securityLevel = static_cast<std::int32_t>(in.numberOr(8, 0, kInt32Max, 0));
  // The wide range lets odd counts through to be clamped by minutesFrom: -5 becomes 0 and 40000
  // becomes 32767, while text that is no number is still a problem.
  if (!in.number(9, "minutes left", kInt32Min, kInt32Max, minutes)) return r;
  r.minutesLeft = minutesFrom(minutes);
  r.caller.emulation = static_cast<std::int16_t>(in.numberOr(10, 0, 4, 0));
  if (in.has(11)) {
    std::int64_t node = 0;
    if (!in.number(11, "node number", 0, 32767, node)) return r;
    r.node = static_cast<std::int16_t>(node);
    r.nodeGiven = true;
  }
  return r;
}

// DOOR.SYS: 1 "COMn:" (COM0: local), 2 the speed, 4 the node, 10 the caller's full name,
// 15 security level, 19 minutes left, 20 graphics (GR, NG, 7E), 26 the user's record
// number, 36 the alias. Shorter forms end before line 52: what is there is read.
DropReading readDoorSysText(std::string_view text) {
  DropReading r;
  r.caller.kind = DropKind::DoorSys;
  Reader in(text, r);
  if (!needLines(in, 19, "DOOR.SYS")) return r;
  std::string_view com = blanksOff(in.at(1));
  // "COM1:", "com1" and "1" all come down to "1". "COM:" leaves nothing, which is no number and so
  // a problem.
  if (com.size() >= 3 && upperAscii(com.substr(0, 3)) == "COM") com.remove_prefix(3);
  if (!com.empty() && com.back() == ':') com.remove_suffix(1);
  const auto port = wholeNumber(com);
  if (!port || *port < 0 || *port > 32767)
  {
    in.fail(1, "comm port " + shown(in.at(1)) + " is not COM0: to COM32767:");
    return r;
  }
  r.port = static_cast<std::int16_t>(*port);
  r.line = r.port == 0 ? DropLine::Local : DropLine::Serial;
  r.caller.lineSpeed = static_cast<std::int32_t>(in.numberOr(2, 0, kInt32Max, 0));
  std::int64_t node = 0, minutes = 0;
  if (!in.number(4, "node number", 0, 32767, node)) return r;
  r.node = static_cast<std::int16_t>(node);
  r.nodeGiven = true;
  if (!takeNames(in, r, 10, 36)) return r;
  r.caller.securityLevel = static_cast<std::int32_t>(in.numberOr(15, 0, kInt32Max, 0));
  if (!in.number(19, "minutes left", kInt32Min, kInt32Max, minutes)) return r;
  r.minutesLeft = minutesFrom(minutes);
  // No graphics line: ANSI, which the terminal probe turns off for a caller who cannot.
  const std::string graphics = upperAscii(blanksOff(in.at(20)));
  // A missing line gives 1, "GR" gives 1, "RIP" gives 3, and anything else, a blank line included,
  // gives 0.
  r.caller.emulation = !in.has(20) || graphics == "GR" ? 1 : graphics == "RIP" ? 3 : 0;
  if (in.has(26)) {
    std::int64_t record = 0;
    if (!in.number(26, "user record number", 0, kInt32Max, record)) return r;
    r.caller.userNumber = static_cast<std::int32_t>(record);
  }
  return r;
}

DropReading readDropText(DropKind kind, std::string_view text) {
  // Every kind but DoorSys goes to the DOOR32.SYS reader, so Info must not be passed here.
  if (kind == DropKind::DoorSys) return readDoorSysText(text);
  return readDoor32Text(text);
}

std::string dropProblemMessage(DropKind kind, const DropReading& r) {
  std::string where = dropKindName(kind, r.node);
  if (r.problemLine > 0) where += " line " + std::to_string(r.problemLine);
  return where + ": " + r.problem + "!!!, Terminating...";
}

DropReading readDropSource(Session& s, DropKind kind, const std::string& path) {
  s.dropFilePath = resolvePath(path);
  if (!fileExists(s.dropFilePath)) terminateWithMessage(s, 0, s.dropFilePath + " NOT FOUND!!!, Terminating...");
  std::string text;
  bool tooLong = false;
  underKitTrap(s, [&] {
    const int number = s.files.freeFile();
    openWithRetry(s, s.dropFilePath, number, OpenKind::Binary);
    File& file = s.files[number];
    const std::int64_t size = file.size();
    // The size is checked before reading, so an oversized file is never loaded; one of exactly
    // kDropFileLimit bytes is still read.
    tooLong = size > static_cast<std::int64_t>(kDropFileLimit);
    if (!tooLong) text = file.readAt(0, static_cast<std::size_t>(size));
    s.files.close(number);
  });
  DropReading r;
  if (tooLong) {
    // problemLine stays 0 here, so the message names the file without a line.
    r.problem = "more than " + std::to_string(kDropFileLimit / 1024) + " KiB, which no drop file is";
  } else {
    r = readDropText(kind, text);
  }
  if (!r.problem.empty()) terminateWithMessage(s, 0, dropProblemMessage(kind, r));

  // The line, port, handle and node are not stored here; they reach the caller through the
  // returned reading.
  s.caller = r.caller;
  s.timeLeft = r.minutesLeft;
  // Emulation 1 to 4 turns ANSI on, and 3 turns RIP on as well, so a RIP caller has both modes
  // set.
  s.ansiMode = r.caller.emulation >= 1 ? 1 : 0;
  s.ripMode = r.caller.emulation == 3 ? 1 : 0;
  s.dropPlayerName = fixedWidth(r.caller.handle, 30);
  s.commBaud = r.caller.lineSpeed;
  s.exit.dropKind = kind;
  return r;
}

}  // namespace tavrin
