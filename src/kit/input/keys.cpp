#include "kit/input/keys.h"
// Stub: filled in by the input work.
namespace tavrin {
std::string getKey(Session&) { return {}; }
std::string drainRemoteInput(Session&) { return {}; }
std::string pollRemoteChar(Session&) { return {}; }
std::string lineInput(Session&, std::string_view) { return {}; }
}  // namespace tavrin
