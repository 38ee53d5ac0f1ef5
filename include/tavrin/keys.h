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

}  // namespace tavrin
