#pragma once
// The kit's open files by number, and the shared open with its retry contract.
#include <cstdint>
#include <map>
#include <string_view>

#include "tavrin/files.h"

namespace tavrin {

struct Session;

class FileTable {
 public:
  File& operator[](int number);  // throws KitError{52} when not open
  bool isOpen(int number) const;
  int freeFile() const;          // lowest number not in use, from 1
  void put(int number, File file);
  void close(int number);        // closing a number not open does nothing
  void closeAll();
  std::size_t openCount() const { return files_.size(); }

 private:
  std::map<int, File> files_;
};

// Opens path as fileNumber, repeating the open while the error routine asks for it
// (file not found, denied, access error: about one second apart, seven tries at most).
// forWriting: a random-access open that gets read-only access only is denied (70).
void openWithRetry(Session& s, std::string_view path, int fileNumber, OpenKind kind,
                   int recordLength = 0, bool forWriting = false);

}  // namespace tavrin
