#pragma once
// Files as a door opens them: five kinds, shared and without locks; names found ignoring
// case in their last component. Opens never block, and only a regular file can be opened:
// a FIFO, device, socket or directory in a file's place is an access error (75). Every
// failure throws KitError with the kit's number (errors.h). A door opens its files by
// number through openWithRetry (shared_files.h), which waits out a locked file.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

enum class OpenKind : std::int16_t {
  RandomAccess = 1,  // read-write records, created if missing (falls back to write-only, read-only)
  Binary = 2,        // byte stream, read-only
  Input = 3,         // sequential text input
  Output = 4,        // sequential text output, always a new file: a regular file or link left
                     // under the name is removed first (never followed), then created 0600
                     // exclusively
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

// What tells one file from another that took its name: device, inode, size, modification.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modifiedNs = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
FileIdentity identityFrom(const struct stat& st);
// The file path names, links followed; nothing when there is none.
std::optional<FileIdentity> identityOf(std::string_view path);

// From now on every open is read-only and creates nothing, whatever its kind: a look at
// the files that no file-watching tool sees as a write. An open the door would make
// write-only fails as the door's first read of it would.
void setLookOnly(bool on);

class File {
 public:
  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static File open(std::string_view path, OpenKind kind);
  // A new file of this process's own at exactly path (no name found ignoring case), mode
  // 0600, write-only, with a lock on it held until it is closed: the proof to any cleanup,
  // on this machine or another, that its writer lives.
  static File createOwn(std::string_view path);

  bool isOpen() const { return fd_ >= 0; }
  // False for a random-access open that got read-only access only; writes then fail with 70.
  bool writable() const { return writable_; }
  bool readable() const { return readable_; }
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

  // Text output: the bytes go out in one write, so appended lines never interleave. An
  // append that cannot go out whole is cut back off, so the file ends as it did before.
  void write(std::string_view bytes);

  // Records.
  std::int64_t size();
  // Whole or throws; bytes past the end of the file read as zero (as a record GET does).
  std::string readAt(std::int64_t offset, std::size_t length);
  // Whole or throws. A write that fails, even one that said nothing went out, leaves the
  // bytes as they were: what is there is compared with the old bytes and put back.
  void writeAt(std::int64_t offset, std::string_view bytes);
  void truncateTo(std::int64_t length);
  void sync();  // fsync, made again when a signal interrupts it
  // Gives this file the mode, owner and group of the file at path: the group and owner as
  // far as the door may, the mode or it throws.
  void takeModeAndOwnerOf(std::string_view path);
  FileIdentity identity();
  // A write lock between doors (an open file description lock) on the byte range, taken
  // within timeoutMs or KitError 70; released when the file is closed. Where the file
  // system has no such locks, nothing is locked.
  void lockRange(std::int64_t offset, std::int64_t length, int timeoutMs);
  void unlockRange(std::int64_t offset, std::int64_t length) noexcept;
  // False once the file has no name left (a cleanup removed it).
  bool linked();

  // For a file shared with doors on other machines, read under a lock they honour.
  // The identity as the file system holds it now: a network file system's client asks its
  // server instead of answering from the attributes it keeps.
  FileIdentity freshIdentity();
  // Up to length bytes from offset (fewer at the end of the file) as the file system holds
  // them, past this machine's cache of the file: read directly where the file system can,
  // else with the cached pages dropped first. Ask freshIdentity() first for the true size.
  std::string readUncached(std::int64_t offset, std::size_t length);
  // Writes bytes at `end`, the end freshIdentity() reported under a lock that keeps other
  // writers out (not where this machine's cached size says the end is). A write answered
  // with an error may have been carried out all the same (a signal, a network file
  // system's retransmit or time-out): what the file then holds decides, so the bytes are
  // never there twice and never taken back when they are there whole. A part that went
  // out of a write that failed is cut off again; whole or throws.
  void appendAt(std::int64_t end, std::string_view bytes);

  void close();

 private:
  int fd_ = -1;
  bool writable_ = false;
  bool readable_ = false;
  OpenKind kind_ = OpenKind::Input;
  std::string path_;
  std::string buffer_;
  std::size_t bufferPos_ = 0;
  bool eof_ = false;
  static constexpr int kDirectUnknown = -2, kDirectNone = -1;
  int directFd_ = kDirectUnknown;  // the same file opened for reads past the cache
  int reopens_ = 0;
  bool fill();
  bool reopenForReading(int err);
  std::size_t ownBytesAt(std::int64_t end, std::string_view bytes);
  void cutOffAppended(std::size_t written);
};

}  // namespace tavrin
