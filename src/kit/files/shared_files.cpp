#include "kit/files/shared_files.h"
// Stub: filled in by the files work.
#include "kit/session/errors.h"
namespace tavrin {
File& FileTable::operator[](int number) {
  auto it = files_.find(number);
  if (it == files_.end()) throw KitError{err::kBadFileNumber};
  return it->second;
}
bool FileTable::isOpen(int number) const { return files_.count(number) != 0; }
int FileTable::freeFile() const { int n = 1; while (files_.count(n)) ++n; return n; }
void FileTable::put(int number, File file) { files_[number] = std::move(file); }
void FileTable::close(int number) { files_.erase(number); }
void FileTable::closeAll() { files_.clear(); }
void openWithRetry(Session&, std::string_view, int, OpenKind, int) {}
}  // namespace tavrin
