#pragma once
// The kit's error numbers for what the file layer reports.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// errno to the kit's error number (53 file not found, 76 path not found, 70 denied, ...).
// A missing name is 76 when a directory on its way is missing, also on the way a symbolic
// link points.
std::int16_t errorNumberFor(int err, std::string_view path);

// The writes the file layer refused through another user's link since the last take, each
// once, in words: the way out tells them on standard error.
std::vector<std::string> takeRefusedLinks();

}  // namespace tavrin
