#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kit/comm/fd_line.h"
#include "platform/signals.h"

namespace tavrin {
namespace {

void configure(termios& t, std::int16_t handshake) {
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
}

std::unique_ptr<SerialLine> refuse(int fd, SerialOpenReport* report, int err) {
  if (fd >= 0) ::close(fd);
  if (report) report->cause = serialOpenCause(err);
  return nullptr;
}

// What the door said last still reaches the caller before the host's settings (another
// speed, perhaps) come back; a line that will not drain is not waited for long.
void drainBriefly(int fd) {
  constexpr int kSteps = 200;  // 2 s in steps of 10 ms
  for (int i = 0; i < kSteps; ++i) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0 || hangupRequested()) return;
    timespec step{0, 10'000'000};
    nanosleep(&step, nullptr);
  }
}

// What the safety net gives back: an ioctl, safe in a handler.
int gRescueFd = -1;
LineSettings gRescueSaved;
void giveBackLine() { writeLineSettings(gRescueFd, gRescueSaved); }

}  // namespace

std::unique_ptr<SerialLine> SerialLine::open(const std::string& device, std::int32_t speed,
                                             std::int16_t handshake, SerialOpenReport* report) {
  // Non-blocking: with CLOCAL off a plain open would wait for carrier detect.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(-1, report, errno);
  LineSettings saved;
  termios t{};
  if (!readLineSettings(fd, saved) || tcgetattr(fd, &t) != 0) return refuse(fd, report, errno);
  configure(t, handshake);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return refuse(fd, report, errno);
  if (speed != 0 && !setLineSpeed(fd, speed) && report) {
    report->speedRefused = true;
    report->keptSpeed = lineSpeed(fd);
  }
  std::unique_ptr<SerialLine> line(new SerialLine(fd));
  line->saved_ = saved;
  gRescueFd = fd;
  gRescueSaved = saved;
  armSettingsRescue(giveBackLine);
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

// The line goes back to the host as it found it, after any hang-up by B0; a DTR the
// hang-up key dropped stays down until the host raises it for its next call.
void SerialLine::close() {
  if (inFd_ < 0) return;
  // Output a gone or stalled caller never took would hold the close for its drain time.
  if (carrierLost()) tcflush(inFd_, TCOFLUSH);
  else drainBriefly(inFd_);
  writeLineSettings(inFd_, saved_);
  if (gRescueFd == inFd_) disarmSettingsRescue();
  // The host holds the line open while its door runs, so this close is not the last one
  // and drops nothing, whatever HUPCL the host's settings hold.
  ::close(inFd_);
  inFd_ = outFd_ = -1;
  markLost();
}

}  // namespace tavrin
