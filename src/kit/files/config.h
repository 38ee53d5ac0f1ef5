#pragma once
#include <string>
#include <string_view>

namespace tavrin {
struct Session;

// A directory line of TAVRIN.DAT as its 31-character field holds it, made to end in a
// separator: one that already ends in '/' or '\' stays; any other is trimmed, given a '/'
// and cut to 31 again (so a long line loses the separator it was given).
std::string directoryField(std::string_view line);

// TAVRIN.DAT: host path, kit data path and four texts; the file stays open as number 1.
void readKitConfig(Session& s, std::string_view path);
// NODEn.DAT in the host directory: the last "PORT" line gives commIrq.
void readNodeFile(Session& s);
}  // namespace tavrin
