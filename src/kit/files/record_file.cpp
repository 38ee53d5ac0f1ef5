/*
 * Reads, writes and searches files of fixed-length records, a key part followed by a data part,
 * numbered from 1. recordFileAccess opens the file for one call, wraps it in a RecordFile and
 * hands the operation code to carryOut, which returns a status. The caller's record number is both
 * input and output: searches and steps leave it where they ended, so a later call can go on from
 * there. Expected outcomes such as an unknown key come back as a status, while numbers and lengths
 * that cannot be used throw KitError.
 */
#include "tavrin/record_file.h"

#include <cmath>

#include "tavrin/shared_files.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

constexpr std::int16_t kDone = static_cast<std::int16_t>(RecordStatus::Done);
constexpr std::int16_t kKeyNotFound = static_cast<std::int16_t>(RecordStatus::KeyNotFound);
constexpr std::int16_t kOutOfRange = static_cast<std::int16_t>(RecordStatus::OutOfRange);
constexpr std::int16_t kFileEmpty = static_cast<std::int16_t>(RecordStatus::FileEmpty);
constexpr std::int16_t kFileMissing = static_cast<std::int16_t>(RecordStatus::FileMissing);

std::int16_t toRecordNumber(long value) {
  // Record numbers travel as 16 bits, so an append after record 32767 ends in an overflow error
  // instead of wrapping to a negative number.
  if (value < -32768 || value > 32767) throw KitError{err::kOverflow};
  return static_cast<std::int16_t>(value);
}

std::int64_t recordOffset(long n, int length) {
  if (n < 1) throw KitError{err::kBadRecordNumber};
  // Widened before the multiplication, so the offset is not limited to 32 bits. Record 1 starts at
  // 0, record 3 of 100-byte records at 200.
  return static_cast<std::int64_t>(n - 1) * length;
}

// One open record file for the length of one call.
class RecordFile {
 public:
  RecordFile(File& file, int keyLength, int dataLength)
      : file_(file), keyLength_(keyLength), dataLength_(dataLength) {}

  int length() const { return keyLength_ + dataLength_; }

  long count() { return recordCount(file_.size(), length()); }

  void read(long n, std::string& key, std::string& data) {
    readRecord(file_, n, keyLength_, dataLength_, key, data);
  }

  // The whole record in one write, on disk before the call returns.
  void write(long n, std::string_view key, std::string_view data) {
    // Both parts are brought to their exact widths, so a short key cannot shift the data nor a
    // long one spill into the next record.
    std::string record = fixedWidth(key, static_cast<std::size_t>(keyLength_)) +
                         fixedWidth(data, static_cast<std::size_t>(dataLength_));
    file_.writeAt(offset(n), record);
    file_.sync();
  }

  // The first record (from 1) whose key part matches key ignoring the case of a-z; 0 for none.
  long find(std::string_view key, long count) {
    // The whole key part is compared, so a key shorter than the field matches nothing.
    const std::string wanted = upperAscii(key);
    std::string k, d;
    for (long n = 1; n <= count; ++n) {
      read(n, k, d);
      if (upperAscii(k) == wanted) return n;
    }
    return 0;
  }

 private:
  std::int64_t offset(long n) const { return recordOffset(n, length()); }

  File& file_;
  int keyLength_;
  int dataLength_;
};

std::int16_t findByKey(RecordFile& rf, std::int16_t& recordNumber, const std::string& key,
                       std::string& data) {
  long count = rf.count();
  long found = rf.find(key, count);
  if (found == 0) {
    // The place an append would take, 1 in an empty file.
    recordNumber = toRecordNumber(count + 1);
    return kKeyNotFound;
  }
  recordNumber = toRecordNumber(found);
  std::string k;
  rf.read(found, k, data);
  return kDone;
}

std::int16_t next(RecordFile& rf, std::int16_t& recordNumber, std::string& key, std::string& data) {
  // The step comes first, so starting from 0 reads record 1. With 5 records, 5 becomes 6 and is
  // set back to 5 with OutOfRange.
  recordNumber = toRecordNumber(recordNumber + 1L);
  long count = rf.count();
  if (count == 0) return kFileEmpty;
  if (recordNumber > count) {
    recordNumber = toRecordNumber(count);
    return kOutOfRange;
  }
  rf.read(recordNumber, key, data);
  return kDone;
}

std::int16_t previous(RecordFile& rf, std::int16_t& recordNumber, std::string& key,
                      std::string& data) {
  recordNumber = toRecordNumber(recordNumber - 1L);
  if (rf.count() == 0) return kFileEmpty;
  if (recordNumber == 0) {
    recordNumber = 1;
    return kOutOfRange;
  }
  rf.read(recordNumber, key, data);
  return kDone;
}

std::int16_t carryOut(RecordFile& rf, std::int16_t op, std::int16_t& recordNumber,
                      std::string& key, std::string& data) {
  switch (static_cast<RecordOp>(op)) {
    case RecordOp::Append: {
      recordNumber = toRecordNumber(rf.count() + 1);
      rf.write(recordNumber, key, data);
      return kDone;
    }
    case RecordOp::Update:
      rf.write(recordNumber, key, data);
      return kDone;
    case RecordOp::UpdateByKey: {
      long count = rf.count();
      long found = rf.find(key, count);
      // An unknown key writes nothing and still returns Done; only the number, one past the last
      // record, tells the caller.
      recordNumber = toRecordNumber(found ? found : count + 1);
      if (found) rf.write(found, key, data);
      return kDone;
    }
    case RecordOp::ReadByNumber:
      if (recordNumber > rf.count()) return kOutOfRange;
      rf.read(recordNumber, key, data);
      return kDone;
    case RecordOp::FindByKey: return findByKey(rf, recordNumber, key, data);
    case RecordOp::Next: return next(rf, recordNumber, key, data);
    case RecordOp::FindThenNext: {
      // The search sets the number that next steps from and also fills data, so a match on the
      // last record gives OutOfRange with the matched record's data.
      std::int16_t status = findByKey(rf, recordNumber, key, data);
      return status == kDone ? next(rf, recordNumber, key, data) : status;
    }
    case RecordOp::Previous: return previous(rf, recordNumber, key, data);
    case RecordOp::FindThenPrevious: {
      std::int16_t status = findByKey(rf, recordNumber, key, data);
      return status == kDone ? previous(rf, recordNumber, key, data) : status;
    }
    case RecordOp::First: {
      recordNumber = 1;
      if (rf.count() == 0) return kFileEmpty;
      rf.read(1, key, data);
      return kDone;
    }
    case RecordOp::Last: {
      long count = rf.count();
      recordNumber = toRecordNumber(count);
      if (count == 0) return kFileEmpty;
      rf.read(count, key, data);
      return kDone;
    }
    case RecordOp::OpenOnly:
    case RecordOp::Nothing:
    default: return op;
  }
}

}  // namespace

long recordCount(std::int64_t fileBytes, int recordLength) {
  // Rounds to the nearest whole record: with 100-byte records, 240 bytes count as 2 and 260 as 3,
  // so a tail longer than half a record has a number of its own.
  return static_cast<long>(std::nearbyint(static_cast<double>(fileBytes) / recordLength));
}

void readRecord(File& file, long n, int keyLength, int dataLength, std::string& key,
                std::string& data) {
  std::string record = file.readAt(recordOffset(n, keyLength + dataLength),
                                   static_cast<std::size_t>(keyLength + dataLength));
  key = record.substr(0, static_cast<std::size_t>(keyLength));
  data = record.substr(static_cast<std::size_t>(keyLength));
}

std::int16_t recordFileAccess(Session& s, std::int16_t op, std::int16_t& recordNumber,
                              std::int16_t dataLength, std::int16_t keyLength, std::string& key,
                              std::string& data, std::string_view path) {
  return underKitTrap(s, [&]() -> std::int16_t {
    const int fileNumber = s.files.freeFile();
    // Tested before the open, so a missing file becomes a status and does not reach the error
    // routine. Codes up to 3 go on to the open regardless.
    if (op > 3 && !fileExists(path)) return kFileMissing;
    const int length = keyLength + dataLength;
    if (length <= 0) throw KitError{err::kIllegalFunctionCall};
    // The range test relies on the writing codes lying together in RecordOp. With it set, a file
    // that opens read-only is refused at the open, before carryOut starts.
    const bool writes = op >= static_cast<std::int16_t>(RecordOp::Append) &&
                        op <= static_cast<std::int16_t>(RecordOp::UpdateByKey);
    openWithRetry(s, path, fileNumber, OpenKind::RandomAccess, length, writes);
    // Closes the file on return and on a throw alike. Made only after the open succeeded, and
    // before rf, whose reference points into the session's file table.
    struct Closer {
      Session& s;
      int n;
      ~Closer() { s.files.close(n); }
    } closer{s, fileNumber};
    RecordFile rf(s.files[fileNumber], keyLength, dataLength);
    return carryOut(rf, op, recordNumber, key, data);
  });
}

}  // namespace tavrin
