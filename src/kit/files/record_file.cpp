#include "kit/files/record_file.h"
// Stub: filled in by the files work.
namespace tavrin {
std::int16_t recordFileAccess(Session&, std::int16_t op, std::int16_t&, std::int16_t, std::int16_t,
                              std::string&, std::string&, std::string_view) { return op; }
}  // namespace tavrin
