#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {
namespace {
bool gWasClosed[3] = {false, false, false};
}  // namespace

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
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

bool standardDescriptorWasClosed(int fd) { return fd >= 0 && fd <= 2 && gWasClosed[fd]; }

}  // namespace tavrin
