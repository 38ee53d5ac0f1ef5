#pragma once
// The process as the host started it: standard descriptors left closed are filled with
// /dev/null before the door opens anything, so none of its own pipes, sockets or files can
// take the place of the caller's line.
#include <string>
#include <vector>

namespace tavrin {

// Call first thing in main, before any descriptor is opened.
void reserveStandardDescriptors();
// Whatever umask the launcher left (some leave 0), nothing this process creates is
// writable by others; the group keeps what the umask gives it.
void keepOthersFromWriting();
// True when descriptor fd (0-2) was closed when the process started.
bool standardDescriptorWasClosed(int fd);
// True when standard input and standard output are both terminals: a door in local mode
// has a screen and a keyboard there.
bool standardIoIsTerminal();
// This program's own file, from /proc/self/exe; "" when it cannot be told.
std::string ownExecutable();
// Replaces this process with the program at path (found on PATH when it holds no '/'),
// argv = {path, args...}: the same process id, so a signal sent to it reaches the program.
// Returns only on failure, with errno's text.
std::string execProgram(const std::string& path, const std::vector<std::string>& args);

// Gives the heap's wholly free pages back to the system (they stop counting as the
// process's own memory); what is still in use stays.
void giveBackFreeMemory();

}  // namespace tavrin
