#include "kit/files/drop_file.h"
// Stub: filled in by the files work.
namespace tavrin {
void dropFileIo(Session&, std::int16_t) {}
}  // namespace tavrin
