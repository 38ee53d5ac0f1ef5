// TAVRIN.TTY as any bytes: the port map names a device for a COM port, or says in words
// why it cannot, and never crashes; a device it names is a whole path, and says which
// line named it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/comm/serial_device.h"

namespace fs = std::filesystem;

namespace {
const fs::path& workDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/parwick-fuzz-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const fs::path& dir = workDir();
  std::ofstream(dir / "TAVRIN.TTY", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  // COM1 to COM8, a base address, or a number no port has.
  static const std::int16_t ports[] = {1, 2, 3, 4, 5, 8, 0x3F8, 0x2E8, 99, -1};
  const std::int16_t port = ports[data[0] % (sizeof ports / sizeof ports[0])];
  const tavrin::SerialDevice device = tavrin::serialDeviceFor(dir.string(), port);
  if (!device.path.empty() && (device.path.front() != '/' || device.namedBy.empty())) std::abort();
  if (!device.problem.empty() && !device.path.empty()) std::abort();
  return 0;
}
