#pragma once
// A text file of whole lines that the doors of every node, on every machine that shares
// the directory, look at and add to as one step: a list of who has done something once.
// Its lock keeps every other door out from the open to the close, so no door decides on
// a look another door's append has made stale; the look reads what the file system
// holds, not this machine's cached copy, and an append is durable when it returns.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/files.h"

namespace tavrin {

class LockedTextFile {
 public:
  // Held only for a look and an append; a door that holds it longer hangs.
  static constexpr int kLockWaitMs = 5000;

  // Opens path (created if missing) for reading and writing and locks the whole file
  // within timeoutMs (else KitError 70, as for a record another door holds). A file
  // replaced or removed under its name while this door waited is opened again. A file the
  // door may not both read and write is refused (70).
  static LockedTextFile open(std::string_view path, int timeoutMs = kLockWaitMs);

  // The next line from the start, its end (CR LF, LF or CR) left off; false at the end. A
  // line longer than File::kLineLimit keeps its first part. NUL bytes are no part of a
  // line: they are what a power cut leaves of an append whose data never reached the disk.
  bool readLine(std::string& line);
  // NUL bytes after the last whole line: such a torn append, cut off before this open's
  // first append.
  std::int64_t tornBytes() const { return torn_; }

  // bytes added at the end of the file (after a line end first, where the file ends in
  // the middle of a line), written and synced, and the directory synced when this open
  // created the file, before it returns: there whole and durable, or KitError with the
  // file as it was.
  void append(std::string_view bytes);

  void close() { file_.close(); }

 private:
  File file_;
  bool created_ = false;
  std::int64_t size_ = 0;  // the end as the file system holds it
  std::int64_t torn_ = 0;
  std::int64_t readAt_ = 0;
  std::string buffer_;
  std::size_t bufferPos_ = 0;
  bool fill();
};

}  // namespace tavrin
