#pragma once
// File operations only the sysop's tool needs, beyond the kit's own files. Failures throw
// std::system_error carrying errno, whose message says the cause in words.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin {

struct EmptiedFile {
  bool emptied = false;    // false: `accept` refused the contents, nothing was changed
  bool regular = true;     // false: not a plain file (left alone, accept never asked)
  std::uint64_t links = 0; // the file's hard links
};

// Empties the file at path (symbolic links followed) in place: the same file loses its
// contents, so every name it has sees it empty. `accept` is shown the whole contents
// first, piece by piece, from the very file that is then emptied; one "no" leaves it as
// it was. Opening never blocks (a FIFO is no plain file).
EmptiedFile emptyInPlace(const std::string& path, const std::function<bool(std::string_view)>& accept);

}  // namespace tavrin
