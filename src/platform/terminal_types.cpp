/*
 * Tries to load a type's terminfo entry, then frees it and puts the previously current terminal
 * back.
 */
#include "platform/terminal_types.h"

#include <curses.h>
#include <term.h>

namespace tavrin {

bool knownTerminalType(const std::string& type, int fd) {
  if (type.empty()) return false;
  TERMINAL* current = cur_term;
  int error = 0;
  // With an error pointer given, setupterm returns on failure instead of ending the program.
  const bool known = setupterm(type.c_str(), fd, &error) == OK;
  if (known) del_curterm(cur_term);
  set_curterm(current);
  return known;
}

}  // namespace tavrin
