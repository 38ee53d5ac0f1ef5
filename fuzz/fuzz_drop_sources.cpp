// DOOR32.SYS and DOOR.SYS as any bytes: the readers give the caller's details or a problem
// with its line, and never crash; a reading either way is whole (a name is printable and
// 40 bytes at most, the minutes and the node within their fields).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/files/drop_sources.h"

namespace {
void printableName(const std::string& name) {
  if (name.size() > 40) std::abort();
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const tavrin::DropKind kind = data[0] & 1 ? tavrin::DropKind::DoorSys : tavrin::DropKind::Door32;
  const tavrin::DropReading r = tavrin::readDropText(kind, text);
  if (r.problem.empty()) {
    printableName(r.caller.realName);
    printableName(r.caller.handle);
    if (r.caller.handle.empty() || r.minutesLeft < 0 || r.node < 0 || r.caller.emulation < 0 || r.caller.emulation > 4)
      std::abort();
  } else if (r.problemLine < 0 || r.problemLine > 65) {
    std::abort();
  }
  (void)tavrin::dropProblemMessage(kind, r);
  return 0;
}
