// The watch protocol as any bytes from a watcher: a door's WatchConsole on a real socket
// takes whole key messages as keys and nothing else, drops or refuses a watcher that breaks
// the protocol, and never crashes nor hands on a key of another shape. The first byte picks
// how the bytes are cut into writes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/watch_console.h"
#include "tavrin/screen_image.h"

namespace fs = std::filesystem;

namespace {
const fs::path& workDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/parwick-fuzz-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

int connectTo(const fs::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every key the door takes from a watcher is one it could have typed: one byte, or NUL and
// a scan code.
void checkKey(const std::string& key) {
  if (key.empty()) return;
  if (key.size() == 1) return;
  if (key.size() == 2 && key[0] == '\0') return;
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const fs::path& dir = workDir();
  tavrin::WatchConsole door(dir.string(), 1);
  if (!door.listening()) return 0;
  const int watcher = connectTo(dir / tavrin::watchSocketName(1));
  if (watcher < 0) return 0;
  door.serve();  // takes the watcher and sends it the screen
  tavrin::ScreenImage image;
  door.render(image);
  const std::size_t piece = 1 + data[0] % 17;
  for (std::size_t at = 1; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    if (::send(watcher, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    for (int k = 0; k < 4096 && door.keyPending(); ++k) checkKey(door.readKey());
  }
  ::shutdown(watcher, SHUT_WR);
  for (int k = 0; k < 4096 && door.keyPending(); ++k) checkKey(door.readKey());
  ::close(watcher);
  door.restore();
  return 0;
}
