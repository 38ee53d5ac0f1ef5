#include "kit/files/config.h"
// Stub: filled in by the files work.
namespace tavrin {
void readKitConfig(Session&, std::string_view) {}
void readNodeFile(Session&) {}
}  // namespace tavrin
