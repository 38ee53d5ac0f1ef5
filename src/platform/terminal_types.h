#pragma once
// The terminal descriptions of this machine (terminfo), apart from the console: <term.h>
// defines names such as `bell` that clash with the console's own.
#include <string>

namespace tavrin {

// Whether the machine has a description of the terminal type. Asked of the terminfo
// database alone: a curses screen started for a type that is not there is never given
// back whole.
bool knownTerminalType(const std::string& type, int fd);

}  // namespace tavrin
