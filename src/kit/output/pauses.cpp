#include "kit/output/pauses.h"
// Stub: filled in by the input work.
namespace tavrin {
void morePrompt(Session&) {}
void pressAKey(Session&) {}
bool displayFile(Session&, std::string_view, bool, bool) { return false; }
}  // namespace tavrin
