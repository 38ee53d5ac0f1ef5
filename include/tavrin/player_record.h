#pragma once
// The caller's VARN record: 236 bytes, a 21-byte key (the name) and a 215-byte data part.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct Session;

inline constexpr int kPlayerKeyLength = 21;
inline constexpr int kPlayerDataLength = 215;
inline constexpr int kPlayerRecordLength = 236;

struct PlayerRecord {
  std::string name = std::string(20, ' ');       // offset 1, 20
  std::string longName = std::string(50, ' ');   // offset 22, 50
  std::int16_t statHp = 0;                        // 72
  std::int16_t i16At74 = 0, i16At76 = 0;
  std::int16_t statMh = 0;                        // 78
  std::int16_t stTableIndex = 0;                  // 80
  std::string textAt83 = std::string(20, ' ');   // 83, 20
  std::int16_t i16At103 = 0, i16At105 = 0, i16At107 = 0;
  std::int32_t statGo = 0;                        // 109
  std::int32_t i32At113 = 0;
  std::int16_t statDe = 0;                        // 117
  std::int16_t statSt = 0;                        // 119
  std::int16_t statCh = 0;                        // 121
  std::int16_t i16At123 = 0, i16At125 = 0;
  std::int16_t level = 0;                         // 127
  std::int16_t i16At129 = 0;
  std::string textAt132 = std::string(20, ' ');  // 132, 20
  std::int16_t deTableIndex = 0;                  // 152
  std::uint8_t u8At154 = 0, u8At155 = 0;
  std::int16_t statGe = 0;                        // 156
  std::int32_t statXp = 0;                        // 158
  std::uint8_t u8At162 = 0, u8At163 = 0;
  std::int16_t i16At164 = 0, i16At166 = 0, i16At168 = 0;
  std::uint8_t u8At170 = 0;
  std::int16_t i16At171 = 0;
  std::string textAt174 = std::string(5, ' ');   // 174, 5
  std::uint8_t u8At179 = 0;
  std::int16_t statHs = 0;                        // 180
  std::string textAt183 = std::string(25, ' ');  // 183, 25
  std::int16_t i16At208 = 0, i16At210 = 0, i16At212 = 0;
  std::uint8_t u8At214 = 0, u8At215 = 0;
  std::uint8_t u8At216 = 0, u8At217 = 0, u8At218 = 0, u8At219 = 0;
  std::uint8_t u8At220 = 0;
  std::int16_t i16At221 = 0;
  std::int32_t i32At223 = 0;
  std::int16_t i16At227 = 0, i16At229 = 0;
  std::uint8_t u8At231 = 0, u8At232 = 0, u8At233 = 0, u8At234 = 0, u8At235 = 0;

  friend bool operator==(const PlayerRecord&, const PlayerRecord&) = default;
};

// The key part (length byte + name) and the data part, as saved.
std::string encodePlayerKey(const PlayerRecord&);
std::string encodePlayerData(const PlayerRecord&);
// Fills a record from a key part and a data part; an empty data part (no record read)
// throws KitError{5}.
PlayerRecord decodePlayerRecord(std::string_view key, std::string_view data);

// The record as it is to be written back: the fields this visit changed (from `loaded` to
// `now`) applied to the record as it is on disk. Statistics carry the amount the visit
// added or took; any other field the visit changed takes its value from the visit.
PlayerRecord mergeVisitChanges(const PlayerRecord& loaded, const PlayerRecord& now, const PlayerRecord& onDisk);
// The statistics the merge above could not move by the visit's whole amount (below 0, or
// past the field's type), one line each in words; empty when every amount went whole.
std::vector<std::string> mergeClips(const PlayerRecord& loaded, const PlayerRecord& now, const PlayerRecord& onDisk);
// The 236 bytes on disk with only the fields that differ between `onDisk` (decoded from
// them) and `merged` encoded anew.
std::string patchRecordBytes(std::string_view onDiskBytes, const PlayerRecord& onDisk, const PlayerRecord& merged);

// The way out's save of the caller's record, in steps, under a lock between doors on the
// record's bytes, held only while the record is read and written. The constructor opens
// PLAYER.DAT and, when the visit changed the record, takes the lock, reads the record as it
// is on disk now (never a page this machine cached) and works out its new bytes; nothing
// changes on disk until write(), which writes and syncs them or, failing, puts the old
// bytes back and throws, and then lets the lock go. undo() takes the lock again and takes
// this visit's changes back off the record (a later step of the write-back failed), also
// when another door wrote it meanwhile. The file goes with the object.
class RecordWriteBack {
 public:
  explicit RecordWriteBack(Session& s);
  ~RecordWriteBack();
  RecordWriteBack(const RecordWriteBack&) = delete;
  RecordWriteBack& operator=(const RecordWriteBack&) = delete;

  bool changes() const { return !newBytes_.empty(); }
  void write();
  void undo() noexcept;
  bool undoFailed() const { return undoFailed_; }

  // What the write puts where, for the way out's journal: the record's place, the file's
  // length before, the bytes there before ("" when the record lay past the end) and after.
  std::int64_t offset() const { return offset_; }
  std::int64_t oldLength() const { return oldLength_; }
  const std::string& oldBytes() const { return oldBytes_; }
  const std::string& newBytes() const { return newBytes_; }

  // A write-back waits this long for another door's write of the same record.
  static constexpr int kRecordLockWaitMs = 500;

 private:
  Session& s_;
  int fileNumber_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t oldLength_ = 0;
  std::string oldBytes_, newBytes_;
  bool written_ = false;
  bool undoFailed_ = false;
};

// The way to spend: see record_update.h, `updateRecord`.

// mode 1 save (RecordWriteBack: the visit's changes only), 2 load by number, 3+ load by
// name, 0 or below nothing.
void playerRecordIo(Session& s, std::int16_t mode, std::string_view name, std::int16_t recordNumber);

}  // namespace tavrin
