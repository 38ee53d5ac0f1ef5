#pragma once
#include <cstdint>

namespace tavrin {

// An operation failed with one of the kit's error numbers. `afterOpen`: on a file already
// open (a read, write or sync), where waiting and opening again cannot help.
struct KitError {
  std::int16_t number;
  bool afterOpen = false;
};

// Thrown by exitToHost once its steps are done; only main (and test harnesses) catch it.
struct SessionEnd {};

namespace err {
inline constexpr std::int16_t kIllegalFunctionCall = 5;
inline constexpr std::int16_t kOverflow = 6;
inline constexpr std::int16_t kBadFileNumber = 52;
inline constexpr std::int16_t kFileNotFound = 53;
inline constexpr std::int16_t kDeviceIo = 57;
inline constexpr std::int16_t kDiskFull = 61;
inline constexpr std::int16_t kInputPastEnd = 62;
inline constexpr std::int16_t kBadRecordNumber = 63;
inline constexpr std::int16_t kBadFileName = 64;
inline constexpr std::int16_t kTooManyFiles = 67;
inline constexpr std::int16_t kPermissionDenied = 70;
inline constexpr std::int16_t kDiskNotReady = 71;
inline constexpr std::int16_t kDiskMedia = 72;
inline constexpr std::int16_t kPathFileAccess = 75;
inline constexpr std::int16_t kPathNotFound = 76;

constexpr bool retryable(std::int16_t n) {
  return n == kFileNotFound || n == kPermissionDenied || n == kPathFileAccess;
}

// An error number in words, for a person to read.
constexpr const char* text(std::int16_t n) {
  switch (n) {
    case kIllegalFunctionCall: return "invalid function argument";
    case kOverflow: return "overflow";
    case kBadFileNumber: return "bad file number";
    case kFileNotFound: return "file not found";
    case kDeviceIo: return "device I/O error";
    case kDiskFull: return "disk full";
    case kInputPastEnd: return "input past end of file";
    case kBadRecordNumber: return "bad record number";
    case kBadFileName: return "bad file name";
    case kTooManyFiles: return "too many files";
    case kPermissionDenied: return "permission denied";
    case kDiskNotReady: return "disk not ready";
    case kDiskMedia: return "disk-media error";
    case kPathFileAccess: return "path or file access error";
    case kPathNotFound: return "path not found";
    default: return "unknown error";
  }
}
}  // namespace err

}  // namespace tavrin
