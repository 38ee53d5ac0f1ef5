#include "kit/files/file_errors.h"

#include <algorithm>
#include <utility>
#include <cerrno>

#include "platform/files.h"
#include "platform/link_rule.h"
#include "tavrin/errors.h"

namespace tavrin {

std::int16_t errorNumberFor(int e, std::string_view path) {
  switch (e) {
    // A missing directory on the way is "path not found", a missing last name "file not found".
    case ENOENT: return directoryMissingOnTheWay(path) ? err::kPathNotFound : err::kFileNotFound;
    case ENOTDIR: return err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return err::kPermissionDenied;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
    case EISDIR:
    case ELOOP:
    case ENXIO:   // a FIFO nobody reads
    case EEXIST:  // something not removable where a new file is made
      return err::kPathFileAccess;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return err::kDiskFull;
    case EMFILE:
    case ENFILE: return err::kTooManyFiles;
    case ENAMETOOLONG: return err::kBadFileName;
    default: return err::kDeviceIo;
  }
}

namespace {
std::vector<std::string>& refusedLinks() {
  static std::vector<std::string> refused;
  return refused;
}
}  // namespace

std::vector<std::string> takeRefusedLinks() { return std::exchange(refusedLinks(), {}); }

// Refused as the file's permissions would refuse it; said in words at the way out.
void reportLinkRefusal(const LinkRefusal& refusal) {
  const std::string text = describeRefusal(refusal);
  auto& refused = refusedLinks();
  if (std::find(refused.begin(), refused.end(), text) == refused.end() && refused.size() < 16) refused.push_back(text);
  throw KitError{err::kPermissionDenied, false};
}

void reportFileFailure(const FileFailure& f) {
  std::int16_t number = err::kDeviceIo;
  switch (f.cause) {
    case FileFailure::Cause::System: number = errorNumberFor(f.systemError, f.path); break;
    case FileFailure::Cause::NotRegularFile: number = err::kPathFileAccess; break;
    case FileFailure::Cause::NotPermitted: number = err::kPermissionDenied; break;
    case FileFailure::Cause::NoRoom: number = err::kDiskFull; break;
    case FileFailure::Cause::NoDirectory: number = err::kPathNotFound; break;
  }
  throw KitError{number, f.afterOpen};
}

}  // namespace tavrin
