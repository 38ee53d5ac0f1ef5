// The command-line parser on any tail: never crashes, and a valid path is a piece of the tail.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/session/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string tail(reinterpret_cast<const char*>(data), size);
  tavrin::CommandLine cl = tavrin::parseCommandLine(tail);
  if (cl.pathValid && tail.find(cl.doorPath) == std::string::npos) std::abort();
  if (cl.handshakeType < 0 || cl.handshakeType > 9) std::abort();
  return 0;
}
