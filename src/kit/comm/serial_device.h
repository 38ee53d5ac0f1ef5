#pragma once
// Which device a COM port of the drop file is. By default COM1-COM4 (or the base addresses
// 3F8h, 2F8h, 3E8h, 2E8h) are /dev/ttyS0-3. A sysop whose modem is on another device
// (/dev/ttyUSB0, /dev/ttyACM0, /dev/serial/by-id/...) names it in TAVRIN.TTY in the door's
// directory, one port a line:
//   COM1 /dev/serial/by-id/usb-FTDI_FT232R-if00-port0
//   COM2 /dev/ttyUSB1 direct        (a cable without carrier detect)
//   LOCKS /var/lock                  (where the line's UUCP lock is taken)
// Blank lines and lines starting with '#' or ';' are notes; a byte-order mark before the
// first line is passed over. The host's files carry nothing of it.
#include <cstdint>
#include <string>

namespace tavrin {

inline constexpr const char* kPortMapFile = "TAVRIN.TTY";

struct SerialDevice {
  std::string path;       // "" when the port is no device
  std::string namedBy;    // "TAVRIN.TTY line 2", or "the default" (COM1-COM4 as /dev/ttyS0-3)
  std::string mapFile;    // the TAVRIN.TTY found, "" when there is none
  std::string problem;    // why a line for the port could not be taken, "" when none
  bool direct = false;    // the port's line says "direct": no carrier detection
  // Where the line's LCK..name goes: the map's LOCKS line, else TAVRIN_LOCK_DIR, else
  // /var/lock.
  std::string lockDirectory = "/var/lock";
};

// What opening a serial device found.
struct SerialOpenReport {
  std::string cause;          // why there is no line ("no such device", "busy", ...)
  bool speedRefused = false;  // the device would not take the speed and keeps its own
  std::int32_t keptSpeed = 0;  // that speed of its own
  bool direct = false;         // run without carrier detection (a direct line, or CLOCAL)
  std::string lockPath;        // the UUCP lock taken for the visit, "" for none
};

inline constexpr int kHighestMappedPort = 99;

// The COM number a drop file's port stands for (1 to 4 for the base addresses), 0 for none.
int comNumberOf(std::int16_t port);
// COM1-COM4 as /dev/ttyS0-3; "" for any other port.
std::string serialDeviceFor(std::int16_t port);
// The device of the port as TAVRIN.TTY in doorPath names it, else the default.
SerialDevice serialDeviceFor(const std::string& doorPath, std::int16_t port);

// Advice for a port that has no device: name it in the port map, or (a number the map
// cannot name) give the node a port it can.
std::string noDeviceAdvice(std::int16_t port);

// Why a device could not be taken as the caller's line, from the errno of its open or of
// asking it for its terminal settings: "no such device", "permission denied", "busy",
// "not a terminal", or the system's words for anything else.
std::string serialOpenCause(int err);

// True when descriptor fd is that very terminal device (the same device number). /dev/tty
// stands for the process's controlling terminal, and is compared as that.
bool descriptorIsDevice(int fd, const std::string& device);
// The device number a terminal device path really is (/dev/tty: the controlling terminal);
// false when there is none.
bool terminalDeviceNumber(const std::string& device, unsigned long& rdev);

}  // namespace tavrin
