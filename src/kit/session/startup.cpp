#include "kit/session/startup.h"
// Stub: filled in by the door work.
namespace tavrin {
std::string commandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) { if (i > 1) tail += ' '; tail += argv[i]; }
  return tail;
}
CommandLine parseCommandLine(std::string_view) { return {}; }
void startUp(Session&, std::string_view) {}
}  // namespace tavrin
