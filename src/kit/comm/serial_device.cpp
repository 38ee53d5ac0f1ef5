/*
 * Turns a drop file's port number into a device path and a lock directory, and answers whether a
 * descriptor is that same terminal. The port is first reduced to a COM number; the built-in choice
 * is filled in, then the map file in the door's directory, if there is one, is read whole and
 * scanned line by line to replace it. A map that cannot be used leaves the path empty with a
 * reason in its place, which openCommPort turns into its error text. Nothing here opens the serial
 * device itself.
 */
#include "kit/comm/serial_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tavrin/errors.h"
#include "tavrin/text.h"
#include "platform/files.h"

namespace tavrin {

int comNumberOf(std::int16_t port) {
  switch (port) {
    case 0x3F8: return 1;
    case 0x2F8: return 2;
    case 0x3E8: return 3;
    case 0x2E8: return 4;
    default: return port >= 1 && port <= kHighestMappedPort ? port : 0;  // more is a UART's address
  }
}

std::string serialDeviceFor(std::int16_t port) {
  const int com = comNumberOf(port);
  // For example 2E8h is COM4 and so /dev/ttyS3, while COM5 gives an empty string and needs a line
  // in the map.
  return com >= 1 && com <= 4 ? "/dev/ttyS" + std::to_string(com - 1) : std::string();
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// "COMn device" or "COMn=device": n, and the device in `device`; 0 for any other line.
int portLine(std::string_view line, std::string& device) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (line.size() - i < 4 || upperAscii(line.substr(i, 3)) != "COM") return 0;
  i += 3;
  int number = 0;
  // Five digits at most keep the number within an int.
  std::size_t digits = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 5; ++i, ++digits)
    number = number * 10 + (line[i] - '0');
  if (digits == 0) return 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i < line.size() && line[i] == '=') ++i;
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t end = line.size();
  while (end > i && blank(line[end - 1])) --end;
  device = std::string(line.substr(i, end - i));
  return number;
}

// Why the file at path cannot be read as a port map ("" when it can), and its text.
std::string readPortMap(const std::string& path, std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ELOOP) return "it is a symbolic link that leads round in a loop";
    // The caller has already seen the name with lstat, so a missing file here means the link's
    // target is missing.
    if (e == ENOENT) return "it is a symbolic link to nothing";
    return std::strerror(e);
  }
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a file";
  if (S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
  if (!S_ISREG(st.st_mode)) return "it is a device, not a file";
  constexpr std::size_t kLargest = 64 * 1024;  // far more than 99 ports take
  if (static_cast<std::uint64_t>(st.st_size) > kLargest) return "it is larger than a port map can be";
  // O_NONBLOCK keeps the open from waiting should the name have become a FIFO since the stat;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char chunk[4096];
  std::string problem;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::strerror(errno);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked again while reading, as the file may grow after its size was taken.
    if (text.size() > kLargest) {
      problem = "it is larger than a port map can be";
      break;
    }
  }
  ::close(fd);
  if (!problem.empty()) return problem;
  // Left in place, the mark would stand before the first line's keyword and that line would match
  // nothing.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a byte-order mark: the text it marks
  if (text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0)
    return "it is written in UTF-16; save it as plain text";
  if (text.find('\0') != std::string::npos) return "it holds a NUL byte, so it is no text";
  return {};
}

// "direct" after the device: the port's line has no carrier detect.
bool takeOption(std::string& device) {
  // Only the last word counts: "/dev/ttyUSB1 direct" is cut to "/dev/ttyUSB1". A lone "direct" has
  // no blank before it and stays as the device, which the caller then turns down.
  const std::size_t space = device.find_last_of(" \t");
  if (space == std::string::npos || upperAscii(device.substr(space + 1)) != "DIRECT") return false;
  device.erase(space);
  while (!device.empty() && blank(device.back())) device.pop_back();
  return true;
}

// "LOCKS dir": the directory of the lines' UUCP locks; false for any other line.
bool locksLine(std::string_view line, std::string& dir) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  // Six characters are required because the one after the keyword is read too; it must be a blank.
  if (line.size() - i < 6 || upperAscii(line.substr(i, 5)) != "LOCKS" || !blank(line[i + 5])) return false;
  i += 5;
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t end = line.size();
  while (end > i && (blank(line[end - 1]) || line[end - 1] == '\r')) --end;
  dir = std::string(line.substr(i, end - i));
  return true;
}

}  // namespace

SerialDevice serialDeviceFor(const std::string& doorPath, std::int16_t port) {
  SerialDevice d;
  d.path = serialDeviceFor(port);
  d.namedBy = "the default";
  // The system's lock directory (FHS), unless the environment names another.
  if (const char* locks = std::getenv("TAVRIN_LOCK_DIR"); locks != nullptr && *locks == '/') d.lockDirectory = locks;
  const int com = comNumberOf(port);
  if (doorPath.empty()) return d;
  const std::string map = resolvePath(doorPath + "/" + kPortMapFile);
  struct stat there {};
  // lstat, not stat: a dangling link counts as a map and is reported, rather than passed over for
  // the defaults.
  if (::lstat(map.c_str(), &there) != 0) return d;  // no map: the defaults
  d.mapFile = map;
  std::string text;
  if (const std::string why = readPortMap(map, text); !why.empty()) {
    d.problem = map + " cannot be read as a port map: " + why;
    // An unreadable map must not fall back to the default device, which may be another line than
    // the one the sysop named.
    d.path.clear();
    d.namedBy = kPortMapFile;
    return d;
  }
  bool found = false;
  std::size_t at = 0;
  // The scan goes on after the port's line is found, since a LOCKS line may follow. The first line
  // for a port wins, but the last LOCKS line that names a directory does.
  for (int number = 1; at < text.size(); ++number) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string dir;
    if (locksLine(line, dir)) {
      if (!dir.empty()) d.lockDirectory = dir;
      continue;
    }
    std::string device;
    // portLine gives 0 for notes and blank lines, so without the test for com == 0 they would
    // match a port that has no COM number.
    if (found || com == 0 || portLine(line, device) != com) continue;
    found = true;
    d.namedBy = std::string(kPortMapFile) + " line " + std::to_string(number);
    d.direct = takeOption(device);
    if (device.empty() || device.front() != '/') {
      d.path.clear();
      d.problem = "the device must be named by its whole path, from /";
    } else {
      d.path = device;
    }
  }
  return d;
}

std::string serialOpenCause(int err) {
  switch (err) {
    case ENOENT: case ENODEV: case ENXIO: case ENOTDIR: case EIO: return "no such device";
    case EACCES: case EPERM: return "permission denied";
    case EBUSY: return "busy";
    case ENOTTY: case EINVAL: case EISDIR: return "not a terminal";
    default: return std::strerror(err);
  }
}

bool terminalDeviceNumber(const std::string& device, unsigned long& rdev) {
  struct stat st {};
  if (device.empty() || stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  rdev = st.st_rdev;
  if (st.st_rdev != makedev(5, 0)) return true;
  // /dev/tty is whichever terminal controls the process: the kernel tells which.
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or ')', so the fields are
  // counted from the last one.
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(all.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, ttyNr = 0;
  // A terminal number of 0 means the process has no controlling terminal.
  if (!(fields >> state >> ppid >> pgrp >> session >> ttyNr) || ttyNr == 0) return false;
  const auto nr = static_cast<unsigned long>(ttyNr);
  // The kernel packs the major number in bits 8 to 19 and splits the minor around it. 0x10882C
  // gives major 136 and minor 0x2C + 0x100 = 300, which is /dev/pts/300.
  rdev = makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00));
  return true;
}

bool descriptorIsDevice(int fd, const std::string& device) {
  struct stat mine {};
  unsigned long theirs = 0;
  if (fstat(fd, &mine) != 0 || !S_ISCHR(mine.st_mode) || !terminalDeviceNumber(device, theirs)) return false;
  // Device numbers are compared, not paths, so a by-id link and the ttyUSB name it leads to count
  // as the same device.
  return mine.st_rdev == theirs;
}

}  // namespace tavrin
