/*
 * Adjusts and queries state of the whole process by direct system calls; the one thing remembered
 * is which standard descriptors were closed, so standardDescriptorWasClosed answers false until
 * reserveStandardDescriptors has run.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tavrin {
namespace {
bool gWasClosed[3] = {false, false, false};
}  // namespace

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // EBADF alone means fd is not open; errno is looked at only after a failed call.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    gWasClosed[fd] = true;
    // The lower ones are open by now, so the lowest free descriptor is fd itself.
    int got = open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

void keepOthersFromWriting() {
  // The mask can be read only by setting it, hence two calls: 0 becomes 0002, 0022 stays 0022.
  const mode_t mask = ::umask(0);
  ::umask(mask | S_IWOTH);
}

bool standardDescriptorWasClosed(int fd) { return fd >= 0 && fd <= 2 && gWasClosed[fd]; }

bool standardIoIsTerminal() { return isatty(0) == 1 && isatty(1) == 1; }

std::string ownExecutable() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::string execProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into words, which must not grow or change from here until execvp.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execvp(path.c_str(), argv.data());
  return std::strerror(errno);
}

void giveBackFreeMemory() { ::malloc_trim(0); }

}  // namespace tavrin
