#pragma once
// A file of fixed-length records without header: key part, then data part.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

struct Session;
class File;

enum class RecordOp : std::int16_t {
  OpenOnly = 0, Append = 1, Update = 2, UpdateByKey = 3, ReadByNumber = 4, FindByKey = 5,
  Next = 6, FindThenNext = 7, Previous = 8, FindThenPrevious = 9, First = 10, Last = 11,
  Nothing = 12,
};

enum class RecordStatus : std::int16_t {
  Done = 30, KeyNotFound = 31, OutOfRange = 32, FileEmpty = 33, FileMissing = 34,
};

// op goes in as a RecordOp and comes back as a RecordStatus (or the op itself for 0 and 12).
std::int16_t recordFileAccess(Session& s, std::int16_t op, std::int16_t& recordNumber,
                              std::int16_t dataLength, std::int16_t keyLength, std::string& key,
                              std::string& data, std::string_view path);

// Records in a file of fileBytes: its length in records, an exact half to the even
// neighbour (a file of 118 bytes of 236-byte records holds none, one of 354 holds two).
long recordCount(std::int64_t fileBytes, int recordLength);
// Record n (from 1) of an open record file, whole: bytes past the end read as zero.
void readRecord(File& file, long n, int keyLength, int dataLength, std::string& key,
                std::string& data);

}  // namespace tavrin
