#pragma once
// Files as the kit sees them: opens of five kinds, shared and without locks; names found
// ignoring case in their last component; errno turned into the kit's error numbers.
// Opens never block, and only a regular file can be opened: a FIFO, device, socket or
// directory in a file's place is an access error (75). Every failure throws KitError.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/files.h"

namespace tavrin {

// The file path finally names, symbolic links followed; path itself when that cannot be
// found out (nothing there).
std::string followLinks(std::string_view path);
// The directory part of a path, with its final separator ("" for a bare name).
std::string directoryPart(std::string_view path);
// path with a suffix of this process's own, so no other process writes under that name.
std::string ownTemporaryName(std::string_view path);

void removeFile(std::string_view path);
// Atomic replace of `to` by `from`.
void renameFile(std::string_view from, std::string_view to);
void syncDirectoryOf(std::string_view path);
void changeDirectory(std::string_view path);
std::string workingDirectory();

// errno to the kit's error number (53 file not found, 76 path not found, 70 denied, ...).
// A missing name is 76 when a directory on its way is missing, also on the way a symbolic
// link points.
std::int16_t errorNumberFor(int err, std::string_view path);

// Test seam: make the nth call (1-based, counted from now) at a point fail with errno err,
// `times` times in a row.
enum class FaultPoint { Open, Read, Write, Sync, Rename, Remove, ChangeDirectory };
void injectFault(FaultPoint point, int nth, int err, int times = 1);
void clearFaults();

}  // namespace tavrin
