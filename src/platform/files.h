#pragma once
// Files as the kit sees them: opens of five kinds, shared and without locks; names found
// ignoring case in their last component; every failure reported as the OS gave it.
// Opens never block, and only a regular file can be opened: a FIFO, device, socket or
// directory in a file's place is refused.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/files.h"
#include <vector>

namespace tavrin {

// The file path finally names, symbolic links followed; path itself when that cannot be
// found out (nothing there).
std::string followLinks(std::string_view path);
// The directory part of a path, with its final separator ("" for a bare name).
std::string directoryPart(std::string_view path);
// path with a random suffix of sixteen hex digits, so no other process, on this machine
// or another sharing the directory, in any PID namespace, picks the same name.
std::string ownTemporaryName(std::string_view path);

// A drop file's temporary, INFO$$$$.<node>.<suffix> (any case; the suffix is hex digits,
// or the process id older doors used), in dir. A door killed mid-rewrite leaves one behind.
struct DropTemporary {
  std::string path;
  int node = 0;
};
// Plain files only, sorted by name; those of `node` alone when it is given.
std::vector<DropTemporary> dropTemporariesIn(std::string_view dir, std::optional<int> node = std::nullopt);

// A door holds a lock on each temporary it writes for as long as it lives, on any machine
// that shares the directory: a leftover is one whose lock can be taken. Removed while that
// lock is held, so no live door's file goes.
enum class Leftover { Removed, InUse, Gone };
Leftover removeUnlessInUse(std::string_view path);
// A regular file at exactly path (no name found ignoring case, no link followed).
bool plainFileAt(std::string_view path);
// Whether a live process holds such a lock on the file at path (false when nothing is there).
bool inUseByAnother(std::string_view path);

void removeFile(std::string_view path);
// Atomic replace of `to` by `from`. A rename the system carried out but answered with an
// error (an NFS retransmission, a time-out) is judged by what `to` now is: the file that
// was `from` there, and `from` gone, is a rename done.
void renameFile(std::string_view from, std::string_view to);
void syncDirectoryOf(std::string_view path);
void changeDirectory(std::string_view path);
std::string workingDirectory();

// What went wrong with a file, as the OS or this layer saw it. The layer hands every failure
// to reportFileFailure, which the kit defines: it makes its error number of it and throws.
struct FileFailure {
  enum class Cause {
    System,          // the call failed with systemError (errno)
    NotRegularFile,  // a FIFO, device, socket or directory in a file's place
    NotPermitted,    // an access the open did not give, or a lock another door holds
    NoRoom,          // a write that could not go out whole
    NoDirectory,     // a directory to change to that is not there
  };
  Cause cause = Cause::System;
  int systemError = 0;
  std::string path;
  bool afterOpen = false;  // on a file already open
};
[[noreturn]] void reportFileFailure(const FileFailure& failure);

// For a path the OS calls missing (ENOENT): true when a directory on its way is missing,
// also on the way a symbolic link of its last component points; false when only the last
// name is.
bool directoryMissingOnTheWay(std::string_view path);

// Where the first CR or LF in buffer lies from `from` on (npos: none).
std::size_t lineEndFrom(const std::string& buffer, std::size_t from);
// pos moved past the line end at `end` of buffer. CR LF is one line end, also when the LF
// comes in the next chunk, which refill() adds (moving buffer and pos as it does).
template <class Refill>
void stepPastLineEnd(const std::string& buffer, std::size_t& pos, std::size_t end, Refill&& refill) {
  pos = end + 1;
  if (buffer[end] != '\r') return;
  if (pos >= buffer.size()) refill();
  if (pos < buffer.size() && buffer[pos] == '\n') ++pos;
}

// Test seam: make the nth call (1-based, counted from now) at a point fail with errno err,
// `times` times in a row. carriedOut: an append at a known end is made all the same and
// only answered with the error.
enum class FaultPoint { Open, Read, Write, Sync, Rename, Remove, ChangeDirectory, ChangeMode, Lock };
void injectFault(FaultPoint point, int nth, int err, int times = 1, bool carriedOut = false);
void clearFaults();

}  // namespace tavrin
