#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/files.h"

namespace tavrin {
struct Session;

// INFO.n: mode 0 reads the fourteen lines into the session, 1 rewrites the fairy line and
// the minutes left through INFO$$$$.n.<random suffix> beside the file INFO.n names.
void dropFileIo(Session& s, std::int16_t mode);

// The way out's rewrite in steps, so the player record is written between them.
// prepareDropRewrite reads INFO.n again and, when it is still the file start-up read (the
// same file, by device and inode, with the same text: a modification time alone says
// nothing), works out the new text and the temporary's name; writeDropTemporary makes the
// new text whole there (mode, owner and group of INFO.n, synced), locked for as long as
// the door holds it; commitDropRewrite renames it over INFO.n; discardDropRewrite removes
// it. A drop file the host has replaced since start-up is left alone (`leftAlone`), and so
// is one replaced between the steps. Failures throw KitError, with nothing of INFO.n
// changed; a directory that cannot be synced after the rename is only noted.
struct DropRewrite {
  std::string target;     // the file INFO.n names
  std::string temporary;  // the temporary's path, "" when there is none
  std::string oldText, newText;
  File file;              // the temporary, open and locked while it is written
  bool leftAlone = false;
  bool renamed = false;
  std::int16_t directoryNotSynced = 0;  // the error number, 0 when synced
};
DropRewrite prepareDropRewrite(Session& s);
void writeDropTemporary(Session& s, DropRewrite& r);
void commitDropRewrite(Session& s, DropRewrite& r);
void discardDropRewrite(Session& s, DropRewrite& r) noexcept;
// The notice for the error log that a rewrite calls for ("" when none): the drop file left
// alone, or its directory not synced.
std::string dropRewriteNotice(const Session& s, const DropRewrite& r);

// The first number of the INFO.n at path, in the door's order of reading, that its field
// cannot hold (the door's "Program error #6"): its line and the range it must fit; {0, ""}
// when every number fits. Read plainly: no waits, no error routine.
std::pair<int, std::string> overflowingDropLine(std::string_view path);

// The line a drop file chooses: comm port (line 9) and FOSSIL flag (line 12).
struct DropLineChoice {
  std::int16_t commPort = 0;
  std::int16_t fossilMode = 0;
};
// Those two values of the drop file at path, read by the same rules but plainly: no waits,
// no error routine, the session untouched. Empty when it cannot be read whole.
std::optional<DropLineChoice> peekDropLineChoice(std::string_view path);
}  // namespace tavrin
