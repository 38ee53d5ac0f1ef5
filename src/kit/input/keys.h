#pragma once
#include <string>
#include <string_view>

namespace tavrin {
struct Session;

inline constexpr int kScanF1 = 59, kScanF2 = 60, kScanF3 = 61, kScanF4 = 62;

// One key from the local keyboard or the caller: a character " ".."z", backspace, or ""
// for Enter. Keeps the status line and the time limits running and serves F1-F4.
std::string getKey(Session& s);
std::string drainRemoteInput(Session& s);
std::string pollRemoteChar(Session& s);
std::string lineInput(Session& s, std::string_view prompt);
// A send that waits for room on the caller's line still serves the sysop's keys: F1 and
// F2 at once, F3 and F4 once the send has given up what it held.
void armStalledSendKeys(Session& s);
// Serves an F3 or F4 pressed during such a send. Does not return when there was one.
void takeStalledSysOpKey(Session& s);

}  // namespace tavrin
