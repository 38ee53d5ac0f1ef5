#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


#include "kit/comm/fd_line.h"

namespace tavrin {
namespace {

// What the safety net gives back to the host's terminal.
int gRescueFd = -1;
termios gRescueSaved{};
void giveBackTerminal() { tcsetattr(gRescueFd, TCSANOW, &gRescueSaved); }

bool isSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Raw for the visit: no echo, no line editing, no signals from keys, no CR/NL
// translation either way, 8 bits clean.
termios rawMode(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

}  // namespace

StdioLine::StdioLine(int inFd, int outFd) : FdLine(inFd, outFd) {
  termios current{};
  if (isatty(inFd) && tcgetattr(inFd, &current) == 0) {
    termios raw = rawMode(current);
    if (tcsetattr(inFd, TCSANOW, &raw) == 0) {
      savedTerminal_ = current;
      gRescueFd = inFd;
      gRescueSaved = current;
      armSettingsRescue(giveBackTerminal);
    }
  }
}

StdioLine::~StdioLine() { close(); }

void StdioLine::close() {
  if (closed_) return;
  closed_ = true;
  if (savedTerminal_) {
    tcsetattr(inFd_, TCSANOW, &*savedTerminal_);
    if (gRescueFd == inFd_) disarmSettingsRescue();
    savedTerminal_.reset();
  }
}

// The hang-up key. A socket is shut down, which cuts the caller off however many copies of
// it the host holds. A terminal with modem lines gets DTR dropped (or B0). A pty (no modem
// lines: B0 would only change the host's own settings) or a pipe pair cannot be hung up
// from the door's side: the visit just ends, and the host's line is left as it was.
void StdioLine::setDtr(bool on) {
  if (on || closed_) return;
  if (isSocket(outFd_)) {
    shutdown(outFd_, SHUT_RDWR);
    if (inFd_ != outFd_ && isSocket(inFd_)) shutdown(inFd_, SHUT_RDWR);
  } else if (isatty(outFd_)) {
    int dtr = TIOCM_DTR, lines = 0;
    termios t{};
    if (ioctl(outFd_, TIOCMBIC, &dtr) != 0 && ioctl(outFd_, TIOCMGET, &lines) == 0 &&
        tcgetattr(outFd_, &t) == 0) {
      cfsetospeed(&t, B0);  // modem lines that refuse the ioctl: hang up through the speed
      tcsetattr(outFd_, TCSANOW, &t);
    }
  }
  markLost();
}

}  // namespace tavrin
