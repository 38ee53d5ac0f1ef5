#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/comm/fd_line.h"
#include "platform/signals.h"

namespace tavrin {
namespace {

void configure(termios& t, std::int16_t handshake, bool direct) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // 8N1, carrier detect honoured (but on a direct line), and closing never hangs up: the
  // host keeps the caller.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CLOCAL | HUPCL | CRTSCTS);
  t.c_cflag |= CS8 | CREAD;
  if (direct) t.c_cflag |= CLOCAL;  // no carrier detect on the cable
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

// What the safety net gives back: an ioctl and an unlink, safe in a handler.
int gRescueFd = -1;
LineSettings gRescueSaved;
char gRescueLock[4096];
void giveBackLine() {
  writeLineSettings(gRescueFd, gRescueSaved);
  if (gRescueLock[0] != '\0') ::unlink(gRescueLock);
}

// A device with modem lines may fail a request now and then (a USB adapter busy on its
// bus): only one that never answers has none.
bool askModemLines(int fd, int& bits) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (ioctl(fd, TIOCMGET, &bits) == 0) return true;
    if (errno == ENOTTY || errno == EINVAL) return false;  // none at all
    timespec step{0, 20'000'000};
    nanosleep(&step, nullptr);
  }
  return false;
}

}  // namespace

std::unique_ptr<SerialLine> SerialLine::open(const std::string& device, std::int32_t speed,
                                             std::int16_t handshake, SerialOpenReport* report, bool direct,
                                             const std::string& lockDirectory) {
  // The line's lock first: another program's line is not to be opened at all (an open
  // raises DTR, and the door's settings would spoil its reads).
  LineLock lock;
  if (!lockDirectory.empty()) {
    LineLockState state;
    if (!lock.take(lockDirectory, device, state)) {
      if (report) report->cause = "locked: " + state.path + " is " + describeHolder(state);
      return nullptr;
    }
  }
  // Non-blocking: with CLOCAL off a plain open would wait for carrier detect.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(-1, report, errno);
  LineSettings saved;
  termios t{};
  if (!readLineSettings(fd, saved) || tcgetattr(fd, &t) != 0) return refuse(fd, report, errno);
  // A host that set CLOCAL runs the line without modem control: a direct cable.
  direct = direct || (t.c_cflag & CLOCAL) != 0;
  configure(t, handshake, direct);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return refuse(fd, report, errno);
  if (speed != 0 && !setLineSpeed(fd, speed) && report) {
    report->speedRefused = true;
    report->keptSpeed = lineSpeed(fd);
  }
  std::unique_ptr<SerialLine> line(new SerialLine(fd));
  line->saved_ = saved;
  gRescueFd = fd;
  gRescueSaved = saved;
  gRescueLock[0] = '\0';
  if (!lock.path().empty() && lock.path().size() < sizeof gRescueLock) {
    std::memcpy(gRescueLock, lock.path().c_str(), lock.path().size() + 1);
  }
  if (report) {
    report->direct = direct;
    report->lockPath = lock.path();
  }
  line->lock_.adopt(lock);
  armSettingsRescue(giveBackLine);
  int bits = 0;
  line->dcdWatched_ = !direct && askModemLines(fd, bits);  // a pty has no modem lines
  return line;
}

SerialLine::~SerialLine() { close(); }

bool SerialLine::modemCarrierUp() {
  if (!dcdWatched_ || inFd_ < 0) return true;
  int bits = 0;
  // A request that fails once is asked again at the next look: the carrier stays as it was.
  if (ioctl(inFd_, TIOCMGET, &bits) != 0) return true;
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
  lock_.release();
  // The host holds the line open while its door runs, so this close is not the last one
  // and drops nothing, whatever HUPCL the host's settings hold.
  ::close(inFd_);
  inFd_ = outFd_ = -1;
  markLost();
}

}  // namespace tavrin
