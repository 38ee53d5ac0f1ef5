#pragma once
// A terminal device's whole settings, the exact speeds included, through the kernel's
// termios2: any speed a device accepts can be set, not just those with a B constant.
#include <cstdint>

namespace tavrin {

// Opaque copy of the kernel's termios2 (flags, line discipline, control characters and
// both speeds).
struct LineSettings {
  alignas(8) unsigned char raw[64] = {};
  bool valid = false;
};

// False when fd is no terminal (errno says why).
bool readLineSettings(int fd, LineSettings& settings);
// Puts settings back at once; false when the device refuses them.
bool writeLineSettings(int fd, const LineSettings& settings);
// Sets both speeds to bitsPerSecond; false (and the speeds left as they were) when the
// device refuses it or sets one far from it.
bool setLineSpeed(int fd, std::int32_t bitsPerSecond);
// The output speed in bits per second; 0 when it cannot be read (or is 0: hung up).
std::int32_t lineSpeed(int fd);
// The output speed held in settings.
std::int32_t lineSpeedOf(const LineSettings& settings);

}  // namespace tavrin
