// Only the kernel's own headers here: <asm/termbits.h> and glibc's <termios.h> define the
// same names and cannot meet in one file.
#include "kit/comm/line_settings.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>

namespace tavrin {
namespace {

static_assert(sizeof(termios2) <= sizeof(LineSettings::raw));

// The rates with a constant of their own: set so, programs that know only those constants
// read the line's speed as they always did. Any other rate goes as BOTHER.
tcflag_t speedConstant(std::int32_t rate) {
  static constexpr struct {
    std::int32_t rate;
    tcflag_t code;
  } kRates[] = {{50, B50},         {75, B75},         {110, B110},         {134, B134},         {150, B150},
                {200, B200},       {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
                {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
                {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
                {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
                {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
                {4000000, B4000000}};
  for (const auto& r : kRates)
    if (r.rate == rate) return r.code;
  return BOTHER;
}

termios2 unpack(const LineSettings& s) {
  termios2 t{};
  std::memcpy(&t, s.raw, sizeof t);
  return t;
}

}  // namespace

bool readLineSettings(int fd, LineSettings& settings) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  std::memcpy(settings.raw, &t, sizeof t);
  settings.valid = true;
  return true;
}

bool writeLineSettings(int fd, const LineSettings& settings) {
  if (!settings.valid) return false;
  termios2 t = unpack(settings);
  return ioctl(fd, TCSETS2, &t) == 0;
}

bool setLineSpeed(int fd, std::int32_t bitsPerSecond) {
  if (bitsPerSecond <= 0) return false;
  termios2 before{};
  if (ioctl(fd, TCGETS2, &before) != 0) return false;
  termios2 t = before;
  // The input speed follows the output one (no CIBAUD bits); BOTHER takes the exact rate
  // from c_ospeed and c_ispeed.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= speedConstant(bitsPerSecond);
  t.c_ospeed = t.c_ispeed = static_cast<speed_t>(bitsPerSecond);
  termios2 after{};
  if (ioctl(fd, TCSETS2, &t) == 0 && ioctl(fd, TCGETS2, &after) == 0) {
    // A UART's divisor rounds the rate; more than 3% off no longer talks to the modem.
    const long wanted = bitsPerSecond, got = static_cast<long>(after.c_ospeed);
    if (std::labs(got - wanted) * 100 <= wanted * 3) return true;
  }
  ioctl(fd, TCSETS2, &before);
  return false;
}

std::int32_t lineSpeed(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return static_cast<std::int32_t>(t.c_ospeed);
}

std::int32_t lineSpeedOf(const LineSettings& settings) {
  return settings.valid ? static_cast<std::int32_t>(unpack(settings).c_ospeed) : 0;
}

}  // namespace tavrin
