/*
 * Turns a drop file's port number into the device path to open. The port is first reduced to a COM
 * number, which gives a built-in /dev/ttyS path; a port map in the door's directory can then
 * replace that path, or clear it and record why. An empty path means there is no device to open.
 * Two helpers serve the opening itself, one wording an errno, the other telling whether a
 * descriptor already is that device.
 */
#include "kit/comm/serial_device.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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
    default: return port >= 1 && port <= 99 ? port : 0;  // more is a UART's address
  }
}

std::string serialDeviceFor(std::int16_t port) {
  const int com = comNumberOf(port);
  return com >= 1 && com <= 4 ? "/dev/ttyS" + std::to_string(com - 1) : std::string();
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// "COMn device" or "COMn=device": n, and the device in `device`; 0 for any other line.
int portLine(std::string_view line, std::string& device) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  // At least one character must follow COM. i never passes the size, so the unsigned subtraction
  // cannot wrap.
  if (line.size() - i < 4 || upperAscii(line.substr(i, 3)) != "COM") return 0;
  i += 3;
  int number = 0;
  std::size_t digits = 0;
  // Stopping after five digits keeps number within an int: 99999 is the largest.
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

}  // namespace

SerialDevice serialDeviceFor(const std::string& doorPath, std::int16_t port) {
  SerialDevice d;
  d.path = serialDeviceFor(port);
  d.namedBy = "the default";
  const int com = comNumberOf(port);
  if (doorPath.empty()) return d;
  const std::string map = resolvePath(doorPath + "/" + kPortMapFile);
  if (!fileExists(map)) return d;
  d.mapFile = map;
  try {
    File file = File::open(map, OpenKind::Input);
    std::string line;
    for (int number = 1; file.readLine(line, 4096); ++number) {
      std::string device;
      // portLine gives 0 for notes and blank lines, so a port without a COM number is ruled out
      // first or it would match them. The first line for the port wins.
      if (com == 0 || portLine(line, device) != com) continue;
      d.namedBy = std::string(kPortMapFile) + " line " + std::to_string(number);
      if (device.empty() || device.front() != '/') {
        d.path.clear();
        d.problem = "the device must be named by its whole path, from /";
      } else {
        d.path = device;
      }
      return d;
    }
  } catch (const KitError& e) {
    // The default goes too: a map that cannot be read may name another device for this port.
    d.problem = std::string("cannot be read: ") + err::text(e.number);
    d.path.clear();
    d.namedBy = kPortMapFile;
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

bool descriptorIsDevice(int fd, const std::string& device) {
  struct stat mine {}, theirs {};
  if (device.empty() || fstat(fd, &mine) != 0 || stat(device.c_str(), &theirs) != 0) return false;
  // Device numbers are compared, not paths, and stat follows links, so a /dev/serial/by-id link
  // matches the tty it points to.
  return S_ISCHR(mine.st_mode) && S_ISCHR(theirs.st_mode) && mine.st_rdev == theirs.st_rdev;
}

}  // namespace tavrin
