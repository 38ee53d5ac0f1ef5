#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>


#include "kit/comm/comm.h"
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

std::string callerSocketProblem(int fd) {
  struct stat st {};
  if (fd < 0 || fcntl(fd, F_GETFD) == -1 || fstat(fd, &st) != 0) return "is not open";
  if (!S_ISSOCK(st.st_mode)) {
    const char* what = S_ISFIFO(st.st_mode) ? "a pipe" : S_ISCHR(st.st_mode) ? "a character device"
                     : S_ISREG(st.st_mode) ? "a regular file" : S_ISDIR(st.st_mode) ? "a directory" : "no socket";
    return std::string("is ") + what + ", not a socket";
  }
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return "is a socket that cannot be asked its type";
  if (type != SOCK_STREAM) return type == SOCK_DGRAM ? "is a datagram socket, not a stream" : "is not a stream socket";
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return errno == ENOTCONN ? "is a stream socket that is not connected" : std::string("is a socket: ") + std::strerror(errno);
  return "";
}

int connectToLoopback(std::int32_t port, std::string& problem) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    problem = std::strerror(errno);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EISCONN) {  // a retry after EINTR may find it made
    problem = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // keys and echoes are small
  return fd;
}

}  // namespace tavrin
