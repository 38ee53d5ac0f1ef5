// check's readers as any bytes in any one of a node's files: `parwick-admin check` reads
// them as the door would and reports, never crashes, and what it prints for a terminal
// (plain or --json) carries no control byte: only line ends, printable ASCII and whole
// UTF-8 letters, whatever the files hold. The first byte picks the file and the form.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "admin/admin.h"
#include "tavrin/testing/door_files.h"
#include "tavrin/text.h"

namespace fs = std::filesystem;

namespace {

tavrin::test::DoorDir& layout() {
  static tavrin::test::DoorDir* dir = [] {
    auto* d = new tavrin::test::DoorDir;
    d->layOut();
    tavrin::test::writeBytes(d->door / "parwick.dat", "-1\r\n2\r\n");
    tavrin::test::writeBytes(d->door / "TAVRIN.TTY", "COM1 /dev/ttyS0\r\n");
    return d;
  }();
  return *dir;
}

// What check printed, through a file of its own in place of standard output.
std::string printedBy(const parwick::admin::Args& args) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int out = ::memfd_create("check", MFD_CLOEXEC);
  ::dup2(out, 1);
  (void)parwick::admin::checkCommand(args);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(out, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(out);
  return text;
}

void mustBePrintable(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
      ++i;
      continue;
    }
    const std::size_t letter = tavrin::utf8LetterLength(text, i);
    if (letter == 0) {
      std::fprintf(stderr, "control byte 0x%02x at %zu of check's output:\n%s\n", c, i, text.c_str());
      std::abort();
    }
    i += letter;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  tavrin::test::DoorDir& dir = layout();
  const fs::path files[] = {dir.door / "TAVRIN.DAT", dir.host / "INFO.1",   dir.host / "NODE1.DAT",
                            dir.host / "PLAYER.DAT", dir.door / "parwick.dat", dir.door / "TAVRIN.TTY"};
  const fs::path& file = files[data[0] % 6];
  const std::string before = tavrin::test::readBytes(file);
  tavrin::test::writeBytes(file, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  parwick::admin::Args args;
  if (data[0] & 0x80) args.push_back("--json");
  args.push_back(dir.door.string());
  args.push_back("1");
  mustBePrintable(printedBy(args));
  tavrin::test::writeBytes(file, before);
  return 0;
}
