#include "platform/console.h"
// Stub: filled in by the console work.
namespace tavrin {
std::unique_ptr<LocalConsole> openTerminalConsole(int, int) { return nullptr; }
}  // namespace tavrin
