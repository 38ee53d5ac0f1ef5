/*
 * Tells whether standard error leads somewhere other than the given descriptors, comparing what
 * they refer to rather than their numbers, so duplicates are recognised. Writing is separate and
 * makes no such check.
 */
#include "platform/standard_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

namespace {

bool terminalDevice(int fd, dev_t& device) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) return false;
  // st_rdev names the terminal itself, so two device nodes for one terminal compare equal.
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

bool standardErrorIsApartFrom(std::span<const int> others) {
  struct stat mine {};
  if (fstat(STDERR_FILENO, &mine) != 0) return false;
  for (int fd : others) {
    struct stat theirs {};
    // A closed descriptor cannot be the same file, so it is skipped.
    if (fd < 0 || fstat(fd, &theirs) != 0) continue;
    if (theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino) return false;
    if (S_ISCHR(mine.st_mode) && S_ISCHR(theirs.st_mode) && theirs.st_rdev == mine.st_rdev) return false;
  }
  return true;
}

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tavrin
