// The host's files as any bytes: the configuration, node and drop-file readers either
// read them or end the session through the kit's ways out, and never crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/files/config.h"
#include "kit/files/drop_file.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/text.h"
#include "tavrin/testing/fakes.h"

namespace fs = std::filesystem;

namespace {
// The static is filled on the first call only, so all inputs in one process share a directory.
// That call also makes it the current directory, so relative file names land there.
const fs::path& workDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/parwick-fuzz-XXXXXX";
    fs::path d = mkdtemp(tmpl);
    fs::create_directories(d / "host");
    std::ofstream(d / "host" / "PLAYER.DAT") << std::string(236, ' ');
    fs::current_path(d);
    return d;
  }();
  return dir;
}

// The temporary stream closes at the end of the statement, so the bytes are on file before a
// reader opens it.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const fs::path& dir = workDir();
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  tavrin::test::TestSession t;
  tavrin::Session& s = t.session;
  // The template keeps its length, so the path is 24 + 5 + 1 = 30 characters and fits the 31.
  s.hostPath = tavrin::fixedWidth((dir / "host").string() + "/", 31);
  s.nodeNumber = 1;
  try {
    try {
      // A first byte of 2 makes one drop-file call; 8 also lands here (8 % 3 = 2) and has the bit
      // for the second.
      switch (data[0] % 3) {
        case 0:
          write(dir / "TAVRIN.DAT", bytes);
          tavrin::readKitConfig(s, (dir / "TAVRIN.DAT").string());
          break;
        case 1:
          write(dir / "host" / "NODE1.DAT", bytes);
          tavrin::readNodeFile(s);
          break;
        default:
          write(dir / "host" / "INFO.1", bytes);
          tavrin::dropFileIo(s, 0);
          if (data[0] & 8) tavrin::dropFileIo(s, 1);
          break;
      }
    } catch (const tavrin::KitError& e) {
      // This throws SessionEnd from inside a handler, which only the outer try can catch.
      tavrin::kitErrorTrap(s, e);
    }
  } catch (const tavrin::SessionEnd&) {
  }
  s.files.closeAll();
  return 0;
}
