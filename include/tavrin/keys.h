#pragma once
#include <string>
#include <string_view>

namespace tavrin {
struct Session;

// The scan codes of the SysOp keys F1-F4, as the local keyboard gives them after a NUL.
inline constexpr int kScanF1 = 59, kScanF2 = 60, kScanF3 = 61, kScanF4 = 62;

// One key from the local keyboard or the caller: a character " ".."z" as typed (compare
// both cases), "\b" for backspace, or "" for Enter; nothing else. Keys typed before the
// call are thrown away. While it waits it keeps the status line and the caller's minutes
// going and serves F1-F4; it does not return when the visit ends meanwhile (time
// expired, three minutes without a key, a lost carrier, F3, F4).
std::string getKey(Session& s);
// Every character waiting on the caller's line now, or ""; never waits.
std::string drainRemoteInput(Session& s);
// The first character waiting on the caller's line, or ""; never waits.
std::string pollRemoteChar(Session& s);
// Prints the prompt, then reads keys with echo (backspace takes one back) until Enter;
// the line without the Enter.
std::string lineInput(Session& s, std::string_view prompt);

}  // namespace tavrin
