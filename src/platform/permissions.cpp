#include "platform/permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"

namespace tavrin {

namespace {

bool allowed(std::string_view path, int mode) {
  return faccessat(AT_FDCWD, nativePath(path).c_str(), mode, AT_EACCESS) == 0;
}

bool modeIs(std::string_view path, mode_t type) {
  struct stat st {};
  return ::stat(nativePath(path).c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

bool mayRead(std::string_view path) { return allowed(path, R_OK); }
bool mayWrite(std::string_view path) { return allowed(path, W_OK); }
bool mayCreateIn(std::string_view directory) { return allowed(directory, W_OK | X_OK); }
bool isDirectory(std::string_view path) { return modeIs(path, S_IFDIR); }
bool isCharacterDevice(std::string_view path) { return modeIs(path, S_IFCHR); }

}  // namespace tavrin
