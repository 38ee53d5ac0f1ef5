#include "platform/files.h"
// Stub: filled in by the files work.
#include "kit/session/errors.h"
namespace tavrin {
std::string nativePath(std::string_view path) { return std::string(path); }
std::string resolvePath(std::string_view path) { return std::string(path); }
bool fileExists(std::string_view) { return false; }
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;
File File::open(std::string_view, OpenKind) { throw KitError{err::kFileNotFound}; }
bool File::readLine(std::string&) { return false; }
bool File::atEnd() { return true; }
void File::write(std::string_view) {}
std::int64_t File::size() { return 0; }
std::string File::readAt(std::int64_t, std::size_t) { return {}; }
void File::writeAt(std::int64_t, std::string_view) {}
void File::sync() {}
void File::close() {}
bool File::fill() { return false; }
void removeFile(std::string_view) {}
void renameFile(std::string_view, std::string_view) {}
void syncDirectoryOf(std::string_view) {}
void changeDirectory(std::string_view) {}
std::string workingDirectory() { return {}; }
std::int16_t errorNumberFor(int, std::string_view) { return err::kDeviceIo; }
void injectFault(FaultPoint, int, int, int) {}
void clearFaults() {}
}  // namespace tavrin
