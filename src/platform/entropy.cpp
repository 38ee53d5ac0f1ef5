#include "platform/entropy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tavrin {
namespace {

// Fills the buffer from fd's reads or getrandom's calls, EINTR retried; false on failure.
template <typename Read>
bool fill(unsigned char* at, std::size_t length, Read read) {
  while (length > 0) {
    const ssize_t n = read(at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::array<std::uint32_t, 8>> entropyWords() {
  std::array<std::uint32_t, 8> words{};
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  const std::size_t size = sizeof words;
  // Blocks only while the pool is not yet initialised at boot, never afterwards.
  if (fill(bytes, size, [](unsigned char* p, std::size_t n) { return ::getrandom(p, n, 0); })) return words;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool read = fill(bytes, size, [fd](unsigned char* p, std::size_t n) { return ::read(fd, p, n); });
  ::close(fd);
  if (!read) return std::nullopt;
  return words;
}

}  // namespace tavrin
