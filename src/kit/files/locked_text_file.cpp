#include "tavrin/locked_text_file.h"

#include "platform/files.h"
#include "tavrin/errors.h"

namespace tavrin {

namespace {

constexpr std::size_t kChunk = 65536;
// A file replaced again and again while the door waits for it is not chased for ever.
constexpr int kReopens = 8;

}  // namespace

LockedTextFile LockedTextFile::open(std::string_view path, int timeoutMs) {
  LockedTextFile t;
  for (int attempt = 0;; ++attempt) {
    const bool existed = identityOf(path).has_value();
    t.file_ = File::open(path, OpenKind::RandomAccess);
    // The fallbacks of a random-access open (write-only, read-only) cannot look and add.
    if (!t.file_.writable() || !t.file_.readable()) throw KitError{err::kPermissionDenied};
    t.file_.lockRange(0, 0, timeoutMs);
    const FileIdentity held = t.file_.freshIdentity();
    const std::optional<FileIdentity> named = identityOf(path);
    if ((named && named->device == held.device && named->inode == held.inode) || attempt >= kReopens) {
      t.created_ = !existed;
      t.size_ = held.size;
      break;
    }
    t.file_.close();
  }
  // A tail of NUL bytes is an append torn by a power cut: its size reached the disk, its
  // data did not.
  std::int64_t end = t.size_;
  while (end > 0) {
    const std::int64_t from = end > static_cast<std::int64_t>(kChunk) ? end - static_cast<std::int64_t>(kChunk) : 0;
    const std::string piece = t.file_.readUncached(from, static_cast<std::size_t>(end - from));
    const std::size_t last = piece.find_last_not_of('\0');
    if (last != std::string::npos) {
      end = from + static_cast<std::int64_t>(last) + 1;
      break;
    }
    if (piece.size() < static_cast<std::size_t>(end - from)) break;  // shorter than told: not NULs
    end = from;
  }
  t.torn_ = t.size_ - end;
  return t;
}

bool LockedTextFile::fill() {
  buffer_.erase(0, bufferPos_);
  bufferPos_ = 0;
  const std::int64_t stop = size_ - torn_;
  if (readAt_ >= stop) return false;
  const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(stop - readAt_, kChunk));
  const std::string piece = file_.readUncached(readAt_, want);
  if (piece.empty()) {
    readAt_ = stop;
    return false;
  }
  readAt_ += static_cast<std::int64_t>(piece.size());
  buffer_ += piece;
  return true;
}

bool LockedTextFile::readLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (bufferPos_ >= buffer_.size() && !fill()) return any;
    any = true;
    const std::size_t end = lineEndFrom(buffer_, bufferPos_);
    const std::size_t stop = end == std::string::npos ? buffer_.size() : end;
    for (std::size_t i = bufferPos_; i < stop; ++i)
      if (buffer_[i] != '\0' && line.size() < File::kLineLimit) line += buffer_[i];
    bufferPos_ = stop;
    if (end == std::string::npos) continue;
    stepPastLineEnd(buffer_, bufferPos_, end, [this] { fill(); });
    return true;
  }
}

void LockedTextFile::append(std::string_view bytes) {
  if (torn_ > 0) {
    file_.truncateTo(size_ - torn_);
    size_ -= torn_;
    torn_ = 0;
  }
  std::string out;
  if (size_ > 0) {
    // Half a line left by a writer that did not finish would join this entry.
    const std::string last = file_.readUncached(size_ - 1, 1);
    if (!last.empty() && last != "\n" && last != "\r") out = "\r\n";
  }
  out += bytes;
  file_.appendAt(size_, out);
  try {
    file_.sync();
    if (created_) syncDirectoryOf(file_.path());
  } catch (const KitError&) {
    // Not known to be on the disk: it is taken back, as far as the file system lets it.
    try {
      file_.truncateTo(size_);
      file_.sync();
    } catch (const KitError&) {
    }
    throw;
  }
  created_ = false;
  size_ += static_cast<std::int64_t>(out.size());
}

}  // namespace tavrin
