#pragma once
#include <string_view>

namespace tavrin {
struct Session;

// TAVRIN.DAT: host path, kit data path and four texts; the file stays open as number 1.
void readKitConfig(Session& s, std::string_view path);
// NODEn.DAT in the host directory: the last "PORT" line gives commIrq.
void readNodeFile(Session& s);
}  // namespace tavrin
