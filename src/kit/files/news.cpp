#include "kit/files/news.h"
// Stub: filled in by the files work.
namespace tavrin {
void appendNewsLog(Session&, std::string_view) {}
}  // namespace tavrin
