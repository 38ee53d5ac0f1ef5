#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kit/comm/fd_line.h"

namespace tavrin {
namespace {

speed_t speedCode(std::int32_t speed) {
  switch (speed) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;  // no such rate: the device keeps its own
  }
}

void configure(termios& t, std::int32_t speed, std::int16_t handshake) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // 8N1, carrier detect honoured, and closing never hangs up: the host keeps the caller.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CLOCAL | HUPCL | CRTSCTS);
  t.c_cflag |= CS8 | CREAD;
  if (handshake == 1 || handshake >= 3) t.c_iflag |= IXON | IXOFF;
  if (handshake >= 2) t.c_cflag |= CRTSCTS;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (speed_t code = speedCode(speed); speed != 0 && code != B0) {
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
  }
}

}  // namespace

std::string serialDeviceFor(std::int16_t port) {
  int index = -1;
  if (port >= 1 && port <= 4) index = port - 1;
  if (port == 0x3F8) index = 0;
  if (port == 0x2F8) index = 1;
  if (port == 0x3E8) index = 2;
  if (port == 0x2E8) index = 3;
  return index < 0 ? std::string() : "/dev/ttyS" + std::to_string(index);
}

std::unique_ptr<SerialLine> SerialLine::open(const std::string& device, std::int32_t speed,
                                             std::int16_t handshake) {
  // Non-blocking: with CLOCAL off a plain open would wait for carrier detect.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    ::close(fd);
    return nullptr;
  }
  configure(t, speed, handshake);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<SerialLine> line(new SerialLine(fd));
  int bits = 0;
  line->dcdWatched_ = ioctl(fd, TIOCMGET, &bits) == 0;  // a pty has no modem lines
  return line;
}

SerialLine::~SerialLine() { close(); }

bool SerialLine::modemCarrierUp() {
  if (!dcdWatched_ || inFd_ < 0) return true;
  int bits = 0;
  if (ioctl(inFd_, TIOCMGET, &bits) != 0) {
    dcdWatched_ = false;
    return true;
  }
  return (bits & TIOCM_CAR) != 0;
}

void SerialLine::setDtr(bool on) {
  if (inFd_ < 0) return;
  int dtr = TIOCM_DTR;
  if (ioctl(inFd_, on ? TIOCMBIS : TIOCMBIC, &dtr) != 0 && !on) {
    termios t{};
    if (tcgetattr(inFd_, &t) == 0) {
      cfsetospeed(&t, B0);
      tcsetattr(inFd_, TCSANOW, &t);
    }
  }
  if (!on) markLost();
}

void SerialLine::close() {
  if (inFd_ < 0) return;
  // Output a gone or stalled caller never took would hold the close for its drain time.
  if (carrierLost()) tcflush(inFd_, TCOFLUSH);
  ::close(inFd_);  // HUPCL is off: the caller stays connected
  inFd_ = outFd_ = -1;
  markLost();
}

}  // namespace tavrin
