#pragma once
// What the current user may do with a path, asked without opening it.
#include <string_view>

namespace tavrin {

bool mayRead(std::string_view path);
bool mayWrite(std::string_view path);
// A new file may be made in the directory (and an old one there renamed or removed).
bool mayCreateIn(std::string_view directory);
bool isDirectory(std::string_view path);
bool isCharacterDevice(std::string_view path);

}  // namespace tavrin
