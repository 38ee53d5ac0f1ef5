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
  std::string refused;     // a link of another user's on the way, in words: nothing was opened
};

// Empties the file at path (symbolic links followed, but none of another user's, nor a hard
// link to a file of another user's: see link_rule.h) in place: the same file loses its
// contents, so every name it has sees it empty. `accept` is shown the whole contents
// first, piece by piece, from the very file that is then emptied; one "no" leaves it as
// it was. Opening never blocks (a FIFO is no plain file).
// Who besides this user could change what dir holds, in words ("" when nobody): with `own`,
// dir must be this user's and writable by nobody else; every directory above it (and dir
// too, without `own`) this user's or root's, writable by others only when sticky (as /tmp
// is, where nobody may move another's entries). dir is a path without symbolic links.
std::string othersMayChange(const std::string& dir, bool own);

EmptiedFile emptyInPlace(const std::string& path, const std::function<bool(std::string_view)>& accept);

}  // namespace tavrin
