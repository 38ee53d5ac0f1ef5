#pragma once
#include <string_view>

namespace tavrin {
struct Session;

// Appends an item and its separator line to LOGNOW.TXT in the host directory: the news the
// host shows its callers.
void appendNewsLog(Session& s, std::string_view text);
}  // namespace tavrin
