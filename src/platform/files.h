#pragma once
// Files as the kit sees them: opens of five kinds, shared and without locks; names found
// ignoring case in their last component; errno turned into the kit's error numbers.
// Every failure throws KitError.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

enum class OpenKind : std::int16_t {
  RandomAccess = 1,  // read-write records, created if missing (falls back to write-only, read-only)
  Binary = 2,        // byte stream, read-only
  Input = 3,         // sequential text input
  Output = 4,        // sequential text output, created or emptied
  Append = 5,        // sequential text output at the end, created if missing
};

// A backslash is a separator; nothing else about the path changes.
std::string nativePath(std::string_view path);
// The name to use for path: the exact name if it exists, else the first entry (in sorted
// order) of its directory that matches the last component ignoring ASCII case, else
// nativePath(path) unchanged (the spelling a new file takes).
std::string resolvePath(std::string_view path);
// 1 for a regular file (links followed) matching path; directories, devices, FIFOs,
// sockets and any failure give 0.
bool fileExists(std::string_view path);

class File {
 public:
  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static File open(std::string_view path, OpenKind kind);

  bool isOpen() const { return fd_ >= 0; }
  OpenKind kind() const { return kind_; }
  const std::string& path() const { return path_; }

  // Text input. A line ends at CR LF, LF or CR; the end is not part of it. False at the
  // end of the file (nothing read). A line longer than `limit` keeps its first `limit`
  // bytes and the rest is skipped, so a file without line ends cannot fill the memory.
  static constexpr std::size_t kLineLimit = 65536;
  bool readLine(std::string& line, std::size_t limit = kLineLimit);
  // The next line in pieces of at most `limit` bytes: `whole` is false for every piece of
  // a longer line but its last.
  bool readLinePiece(std::string& piece, std::size_t limit, bool& whole);
  bool atEnd();

  // Text output: the bytes go out in one write, so appended lines never interleave.
  void write(std::string_view bytes);

  // Records.
  std::int64_t size();
  // Whole or throws; bytes past the end of the file read as zero (as a record GET does).
  std::string readAt(std::int64_t offset, std::size_t length);
  void writeAt(std::int64_t offset, std::string_view bytes);    // whole or throws
  void sync();

  void close();

 private:
  int fd_ = -1;
  OpenKind kind_ = OpenKind::Input;
  std::string path_;
  std::string buffer_;
  std::size_t bufferPos_ = 0;
  bool eof_ = false;
  bool fill();
};

void removeFile(std::string_view path);
// Atomic replace of `to` by `from`.
void renameFile(std::string_view from, std::string_view to);
void syncDirectoryOf(std::string_view path);
void changeDirectory(std::string_view path);
std::string workingDirectory();

// errno to the kit's error number (53 file not found, 76 path not found, 70 denied, ...).
std::int16_t errorNumberFor(int err, std::string_view path);

// Test seam: make the nth call (1-based, counted from now) at a point fail with errno err,
// `times` times in a row.
enum class FaultPoint { Open, Read, Write, Sync, Rename, Remove, ChangeDirectory };
void injectFault(FaultPoint point, int nth, int err, int times = 1);
void clearFaults();

}  // namespace tavrin
