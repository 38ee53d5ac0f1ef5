#pragma once
// What the current user may do with a path, asked without opening it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

bool mayRead(std::string_view path);
bool mayWrite(std::string_view path);
// A new file may be made in the directory (and an old one there renamed or removed).
bool mayCreateIn(std::string_view directory);
bool isDirectory(std::string_view path);
bool isCharacterDevice(std::string_view path);

// The inode flags that refuse writes whatever the mode says (chattr +a, +i), read through
// a read-only open; nothing when they cannot be read.
struct WriteFlags {
  bool appendOnly = false;
  bool immutable = false;
};
std::optional<WriteFlags> writeFlags(std::string_view path);

// Room on the file system that holds path, as this user may use it (root also takes the
// blocks kept for root).
struct Room {
  std::uint64_t blockSize = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t freeFiles = 0;
  bool filesCounted = false;  // some file systems count no inodes at all
};
std::optional<Room> roomOn(std::string_view path);
// The bytes path's file already has on disk.
std::uint64_t allocatedBytes(std::string_view path);
// The largest file this process may write (ulimit -f); nothing when unlimited.
std::optional<std::uint64_t> fileSizeLimit();

// What stands at path, in words ("no such file", "a directory", "a FIFO", "a symbolic link
// to the missing ...", "a directory on the way this user may not search: D"); "" for a
// regular file the user may reach.
std::string whatIsAt(std::string_view path);

}  // namespace tavrin
