#include "platform/standard_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

namespace {

bool terminalDevice(int fd, dev_t& device) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) return false;
  device = st.st_rdev;
  return true;
}

}  // namespace

bool standardErrorIsTerminalApartFrom(std::span<const int> others) {
  dev_t mine{};
  if (!terminalDevice(STDERR_FILENO, mine)) return false;
  for (int fd : others) {
    dev_t theirs{};
    if (fd >= 0 && terminalDevice(fd, theirs) && theirs == mine) return false;
  }
  return true;
}

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tavrin
