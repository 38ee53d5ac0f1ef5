#include "tavrin/shared_files.h"
#include "kit/session/exit_room.h"
#include "kit/comm/comm.h"

#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"

namespace tavrin {

File& FileTable::operator[](int number) {
  auto it = files_.find(number);
  if (it == files_.end()) throw KitError{err::kBadFileNumber};
  return it->second;
}

bool FileTable::isOpen(int number) const { return files_.count(number) != 0; }

int FileTable::freeFile() const {
  int n = 1;
  while (files_.count(n)) ++n;
  return n;
}

void FileTable::put(int number, File file) { files_[number] = std::move(file); }

void FileTable::close(int number) { files_.erase(number); }

void FileTable::closeAll() { files_.clear(); }

void openWithRetry(Session& s, std::string_view path, int fileNumber, OpenKind kind, int,
                   bool forWriting) {
  // Records are read and written whole at their offsets, so the record length needs no
  // place in the open itself. A file changes the host's state: the caller's screen goes
  // out first, so a carrier lost on it is found before.
  sendGathered(s);
  do {
    s.exit.fileRetryFlag = 0;
    try {
      File file = File::open(path, kind);
      // Read-only access where the caller writes is a refusal, waited for like any other.
      if (forWriting && !file.writable()) throw KitError{err::kPermissionDenied};
      s.files.put(fileNumber, std::move(file));
    } catch (const KitError& e) {
      errorRoutine(s, e.number);  // returns only to have the open tried again
    }
  } while (s.exit.fileRetryFlag == 1);
  s.exit.fileRetryCount = 0;
}

}  // namespace tavrin
