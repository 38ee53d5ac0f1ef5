#pragma once
// Standard error as a way to tell a person at a terminal why the door stopped.
#include <span>
#include <string_view>

namespace tavrin {

// True when standard error is a terminal and none of `others` (open descriptors) is that
// same terminal. A closed descriptor in `others` is no terminal.
bool standardErrorIsTerminalApartFrom(std::span<const int> others);
// True when standard error is open and none of `others` is the same file (the same
// inode, or the same terminal).
bool standardErrorIsApartFrom(std::span<const int> others);
// Writes text whole to standard error; a failure is passed over.
void writeStandardError(std::string_view text);

}  // namespace tavrin
