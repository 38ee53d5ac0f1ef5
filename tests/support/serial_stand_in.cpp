/*
 * Plays the modem on the master side of a pseudo-terminal while the host's descriptor keeps the
 * device side open. The door's output reaches received only through the callback that attach
 * registers, so attach comes before any wait for text. The waits share seen_, the point up to
 * which received has been consumed. ModemShim adds modem lines by way of small files in a
 * temporary directory, which the preloaded library reads and writes while the door runs. The
 * remaining functions read, print and set line settings and make a socket pair.
 */
#include "support/serial_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "kit/comm/line_settings.h"

namespace tavrin::test {

SerialStandIn::SerialStandIn() {
  // The device side can be opened only after grantpt and unlockpt. O_NOCTTY keeps the pty from
  // becoming the test's controlling terminal.
  modem_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (modem_ < 0 || grantpt(modem_) != 0 || unlockpt(modem_) != 0) throw std::runtime_error("no pty");
  char name[128];
  if (ptsname_r(modem_, name, sizeof name) != 0) throw std::runtime_error("no pty name");
  device_ = name;
  // While this descriptor is open, the master does not get EIO when the door closes the device.
  host_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (host_ < 0) throw std::runtime_error("cannot open " + device_);
  setHostSettings(host_);
}

SerialStandIn::~SerialStandIn() {
  if (host_ >= 0) ::close(host_);
  if (modem_ >= 0) ::close(modem_);
}

void SerialStandIn::layOut(DoorDir& dir, long speed, DropSpec drop) {
  // These three replace whatever the caller set in drop.
  drop.commPort = 1;
  drop.fossil = false;
  drop.speed = speed;
  dir.layOut(drop);
  writeBytes(dir.door / "TAVRIN.TTY", "# the modem\r\nCOM1 " + device_ + "\r\n");
}

void SerialStandIn::attach(PtyProcess& door) {
  door.serveAlongside(modem_, [this] {
    char buffer[4096];
    const ssize_t n = ::read(modem_, buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
}

bool SerialStandIn::waitFor(PtyProcess& door, std::string_view text, int timeoutMs) {
  std::size_t at = std::string::npos;
  const bool seen = door.waitFor([&] { return (at = received.find(text, seen_)) != std::string::npos; }, timeoutMs);
  // Only a match moves the mark: with "abcabc" received and seen_ at 0, waiting for "abc" sets it
  // to 3, and the next wait finds the second one. After a timeout the mark stays.
  if (seen) seen_ = at + text.size();
  return seen;
}

// A timeout of 5 gives three rounds (5, 3, 1 left) and a last look; zero or less just looks once.
bool waitOnProcess(PtyProcess& door, const std::function<bool()>& ready, int timeoutMs) {
  // The kernel tells no one when a process begins to wait: look between short waits.
  for (int left = timeoutMs; left > 0; left -= 2)
    if (door.waitFor(ready, 2)) return true;
  return ready();
}

bool SerialStandIn::doorWaitsToRead(PtyProcess& door) {
  // Nothing typed is still waiting to be read: a poll of the device moves what is in
  // transit into its input queue before it looks.
  pollfd typed{host_, POLLIN, 0};
  // Input is checked first, since a door still asleep with bytes pending is about to wake.
  return poll(&typed, 1, 0) == 0 && processSleepsReading(door.pid(), device_);
}

// Both waits get the full timeoutMs, so the call can take about twice that.
bool SerialStandIn::keyAfter(PtyProcess& door, std::string_view text, std::string_view key, int timeoutMs) {
  if (!waitFor(door, text, timeoutMs)) return false;
  if (!waitOnProcess(door, [&] { return doorWaitsToRead(door); }, timeoutMs)) return false;
  type(key);
  return true;
}

bool SerialStandIn::answerDetection(PtyProcess& door, int timeoutMs) {
  // ESC [6n asks for the cursor position; the reply says row 1, column 1.
  if (!waitFor(door, "\x1b[6n", timeoutMs)) return false;
  type("\x1b[1;1R");
  return true;
}

// The first step that fails ends the chain. Five waits run in turn, each with the full timeoutMs.
bool SerialStandIn::toCastle(PtyProcess& door, int timeoutMs) {
  return answerDetection(door, timeoutMs) && keyAfter(door, "<More>", " ", timeoutMs) &&
         waitFor(door, "command, ", timeoutMs) &&
         waitOnProcess(door, [&] { return doorWaitsToRead(door); }, timeoutMs);
}

void SerialStandIn::type(std::string_view bytes) {
  // A partial write counts as a failure too.
  if (::write(modem_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("the modem side took no keys");
}

ModemShim::ModemShim(const std::string& shim, const std::string& device, const std::string& refusedSpeed)
    : shim_(shim), device_(device), refused_(refusedSpeed) {
  char tmpl[] = "/tmp/pwmodemXXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  setCarrier(true);
  writeBytes(dir_ + "/events", "");
}

ModemShim::~ModemShim() { std::filesystem::remove_all(dir_); }

void ModemShim::into(PtyOptions& options) const {
  options.env["LD_PRELOAD"] = shim_;
  // A sanitized door would refuse a library loaded ahead of the sanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  options.env["PARWICK_MODEM_DEVICE"] = device_;
  options.env["PARWICK_MODEM_STATE"] = dir_ + "/state";
  options.env["PARWICK_MODEM_EVENTS"] = dir_ + "/events";
  // With the variable absent the shim skips its speed check.
  if (!refused_.empty()) options.env["PARWICK_MODEM_REFUSE_SPEED"] = refused_;
  options.env["PARWICK_MODEM_FAIL"] = dir_ + "/fail";
  options.env["PARWICK_MODEM_FAILED"] = dir_ + "/failed";
}

void ModemShim::failRequests(bool on) {
  // The shim looks for this file at each request, so failures can be switched while the door runs.
  if (on) writeBytes(dir_ + "/fail", "");
  else std::filesystem::remove(dir_ + "/fail");
}

std::size_t ModemShim::failedRequests() const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(dir_ + "/failed", ec);
  // Each failure adds one byte, so a size of 3 means three. The file is missing until the first
  // failure, which counts as 0.
  return ec ? 0 : static_cast<std::size_t>(size);
}

void ModemShim::setCarrier(bool up) {
  // Replaced whole, so the door never reads half a state.
  writeBytes(dir_ + "/state.new", up ? "carrier\n" : "\n");
  std::filesystem::rename(dir_ + "/state.new", dir_ + "/state");
}

std::string ModemShim::events() const { return readBytes(dir_ + "/events"); }

LineFields lineFields(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) throw std::runtime_error("tcgetattr failed");
  // The values must stay in the order of the struct's members. The explicit length keeps zero
  // bytes among the control characters.
  return {t.c_iflag,
          t.c_oflag,
          t.c_cflag,
          t.c_lflag,
          t.c_line,
          std::string(reinterpret_cast<const char*>(t.c_cc), NCCS),
          static_cast<std::int32_t>(cfgetispeed(&t)),
          lineSpeed(fd)};
}

std::string describe(const LineFields& f) {
  std::ostringstream out;
  out << std::oct << "iflag 0" << f.iflag << " oflag 0" << f.oflag << " cflag 0" << f.cflag << " lflag 0" << f.lflag
      << std::dec << " line " << int(f.line) << " cc";
  // Going through unsigned char prints a byte of 255 as 255, not -1.
  for (char c : f.cc) out << ' ' << int(static_cast<unsigned char>(c));
  out << " ispeed code " << f.ispeed << " ospeed " << f.ospeed;
  return out.str();
}

void setHostSettings(int fd, bool local) {
  termios t{};
  tcgetattr(fd, &t);
  // Plain assignment clears the flags not named here; control characters other than VMIN and VTIME
  // keep their values.
  t.c_iflag = ICRNL | IXON;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  t.c_cflag = CS8 | CREAD | CRTSCTS | HUPCL | (local ? CLOCAL : 0);
  // These two take effect only once a program turns ICANON off.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // The speeds come after c_cflag because Linux keeps speed bits in that field, and the assignment
  // above clears them.
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  if (tcsetattr(fd, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr failed");
}

std::string smallBufferSocketPair(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  // Only the way from door to caller is narrowed; the other direction keeps its default buffers.
  const int small = 4096;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  struct stat st {};
  if (::fstat(ends[0], &st) != 0) return {};
  return "socket:[" + std::to_string(st.st_ino) + "]";
}

}  // namespace tavrin::test
