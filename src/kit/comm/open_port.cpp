#include "kit/comm/comm.h"
// Stub: filled in by the line work.
namespace tavrin {
std::unique_ptr<Line> Comm::openSystemLine(const CommOpenRequest&, std::int16_t&) { return nullptr; }
void openCommPort(Session&, std::int16_t&, std::int16_t&, std::int32_t&, std::int32_t&, std::int16_t&,
                  std::int16_t&) {}
}  // namespace tavrin
