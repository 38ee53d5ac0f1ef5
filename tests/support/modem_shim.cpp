// Preloaded into the door: the pty standing in for a serial device gets modem lines.
// PARWICK_MODEM_DEVICE names the device; carrier detect is up while the file
// PARWICK_MODEM_STATE holds "carrier"; DTR changes are appended to PARWICK_MODEM_EVENTS;
// a speed equal to PARWICK_MODEM_REFUSE_SPEED is refused as a UART without that divisor
// would; while the file PARWICK_MODEM_FAIL is there, asking for the modem lines fails
// with EIO, and each failure adds a byte to PARWICK_MODEM_FAILED. Every other descriptor and request goes to the real ioctl.
#include <asm/termbits.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

bool isModem(int fd) {
  const char* device = std::getenv("PARWICK_MODEM_DEVICE");
  struct stat mine {}, modem {};
  return device != nullptr && fstat(fd, &mine) == 0 && stat(device, &modem) == 0 && S_ISCHR(mine.st_mode) &&
         mine.st_rdev == modem.st_rdev;
}

bool carrier() {
  const char* path = std::getenv("PARWICK_MODEM_STATE");
  if (path == nullptr) return true;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[32] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 && std::strncmp(buf, "carrier", 7) == 0;
}

void note(const char* event) {
  const char* path = std::getenv("PARWICK_MODEM_EVENTS");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = write(fd, event, std::strlen(event));
  n = write(fd, "\n", 1);
  close(fd);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const auto real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if ((request == TIOCMGET || request == TIOCMBIC || request == TIOCMBIS || request == TCSETS2) && isModem(fd)) {
    switch (request) {
      case TIOCMGET:
        if (const char* fail = std::getenv("PARWICK_MODEM_FAIL"); fail != nullptr && access(fail, F_OK) == 0) {
          if (const char* failed = std::getenv("PARWICK_MODEM_FAILED")) {
            const int fd = open(failed, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
              [[maybe_unused]] ssize_t n = write(fd, "x", 1);
              close(fd);
            }
          }
          errno = EIO;
          return -1;
        }
        *static_cast<int*>(arg) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | (carrier() ? TIOCM_CAR : 0);
        return 0;
      case TIOCMBIC:
        if (*static_cast<int*>(arg) & TIOCM_DTR) note("dtr-off");
        return 0;
      case TIOCMBIS:
        if (*static_cast<int*>(arg) & TIOCM_DTR) note("dtr-on");
        return 0;
      default: {
        const char* refused = std::getenv("PARWICK_MODEM_REFUSE_SPEED");
        const auto* t = static_cast<const termios2*>(arg);
        if (refused != nullptr && t->c_ospeed == static_cast<speed_t>(std::atol(refused))) {
          errno = EINVAL;
          return -1;
        }
      }
    }
  }
  return real(fd, request, arg);
}
