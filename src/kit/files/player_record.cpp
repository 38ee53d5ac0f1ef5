#include "tavrin/player_record.h"
#include "kit/session/exit_room.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/record_file.h"
#include "tavrin/shared_files.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

// Visits the fields of the data part (file offsets 21-235) in file order.
// Visits the fields of the data part (file offsets 21-235) in file order, the same field of
// each record given at once.
template <typename Visitor, typename... Record>
void forEachDataField(Visitor& v, Record&... r) {
  v.text(50, r.longName...);
  v.i16(r.statHp...);
  v.i16(r.i16At74...);
  v.i16(r.i16At76...);
  v.i16(r.statMh...);
  v.i16(r.stTableIndex...);
  v.text(20, r.textAt83...);
  v.i16(r.i16At103...);
  v.i16(r.i16At105...);
  v.i16(r.i16At107...);
  v.i32(r.statGo...);
  v.i32(r.i32At113...);
  v.i16(r.statDe...);
  v.i16(r.statSt...);
  v.i16(r.statCh...);
  v.i16(r.i16At123...);
  v.i16(r.i16At125...);
  v.i16(r.level...);
  v.i16(r.i16At129...);
  v.text(20, r.textAt132...);
  v.i16(r.deTableIndex...);
  v.u8(r.u8At154...);
  v.u8(r.u8At155...);
  v.i16(r.statGe...);
  v.i32(r.statXp...);
  v.u8(r.u8At162...);
  v.u8(r.u8At163...);
  v.i16(r.i16At164...);
  v.i16(r.i16At166...);
  v.i16(r.i16At168...);
  v.u8(r.u8At170...);
  v.i16(r.i16At171...);
  v.text(5, r.textAt174...);
  v.u8(r.u8At179...);
  v.i16(r.statHs...);
  v.text(25, r.textAt183...);
  v.i16(r.i16At208...);
  v.i16(r.i16At210...);
  v.i16(r.i16At212...);
  v.u8(r.u8At214...);
  v.u8(r.u8At215...);
  v.u8(r.u8At216...);
  v.u8(r.u8At217...);
  v.u8(r.u8At218...);
  v.u8(r.u8At219...);
  v.u8(r.u8At220...);
  v.i16(r.i16At221...);
  v.i32(r.i32At223...);
  v.i16(r.i16At227...);
  v.i16(r.i16At229...);
  v.u8(r.u8At231...);
  v.u8(r.u8At232...);
  v.u8(r.u8At233...);
  v.u8(r.u8At234...);
  v.u8(r.u8At235...);
}

struct Encoder {
  std::string out;

  // Length byte without trailing blanks, then the whole field blank-padded.
  void text(std::size_t width, const std::string& value) {
    std::string field = fixedWidth(value, width);
    out += static_cast<char>(trimRight(field).size());
    out += field;
  }
  void little(std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  void i16(std::int16_t value) { little(static_cast<std::uint16_t>(value), 2); }
  void i32(std::int32_t value) { little(static_cast<std::uint32_t>(value), 4); }
  void u8(std::uint8_t value) { little(value, 1); }
};

struct Decoder {
  std::string_view in;
  std::size_t pos = 0;

  // Taking a byte that is not there is an illegal function call, as it always was.
  std::uint8_t byte() {
    if (pos >= in.size()) throw KitError{err::kIllegalFunctionCall};
    return static_cast<std::uint8_t>(in[pos++]);
  }
  std::uint32_t little(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return value;
  }
  // The first min(L, W) bytes after the length byte, blank-padded; never spills over.
  void text(std::size_t width, std::string& value) {
    std::size_t length = byte();
    std::string_view field = in.substr(pos, width);
    if (field.size() < width) throw KitError{err::kIllegalFunctionCall};
    pos += width;
    value = fixedWidth(field.substr(0, std::min(length, width)), width);
  }
  void i16(std::int16_t& value) { value = static_cast<std::int16_t>(little(2)); }
  void i32(std::int32_t& value) { value = static_cast<std::int32_t>(little(4)); }
  void u8(std::uint8_t& value) { value = byte(); }
};

// Where the visit changed a field, its value; elsewhere the value on disk (already in `out`).
struct ChangeTaker {
  template <typename T>
  void take(T& out, const T& loaded, const T& now) {
    if (now != loaded) out = now;
  }
  void text(std::size_t, std::string& out, const std::string& loaded, const std::string& now) {
    take(out, loaded, now);
  }
  void i16(std::int16_t& out, const std::int16_t& loaded, const std::int16_t& now) { take(out, loaded, now); }
  void i32(std::int32_t& out, const std::int32_t& loaded, const std::int32_t& now) { take(out, loaded, now); }
  void u8(std::uint8_t& out, const std::uint8_t& loaded, const std::uint8_t& now) { take(out, loaded, now); }
};

// The bytes of each field the merge changed replace that field's bytes on disk; every other
// byte stays exactly as it was there.
struct FieldPatcher {
  std::string& bytes;  // the record's data part as on disk
  std::size_t pos = 0;
  void put(const Encoder& merged, const Encoder& disk) {
    if (merged.out != disk.out) {
      // Copied over in place: the field's width never changes.
      if (bytes.size() < pos + merged.out.size()) bytes.resize(pos + merged.out.size());
      std::copy(merged.out.begin(), merged.out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    pos += merged.out.size();
  }
  void text(std::size_t width, const std::string& merged, const std::string& disk) {
    Encoder m, d;
    m.text(width, merged);
    d.text(width, disk);
    put(m, d);
  }
  template <typename T>
  void number(T merged, T disk, void (Encoder::*encode)(T)) {
    Encoder m, d;
    (m.*encode)(merged);
    (d.*encode)(disk);
    put(m, d);
  }
  void i16(const std::int16_t& m, const std::int16_t& d) { number<std::int16_t>(m, d, &Encoder::i16); }
  void i32(const std::int32_t& m, const std::int32_t& d) { number<std::int32_t>(m, d, &Encoder::i32); }
  void u8(const std::uint8_t& m, const std::uint8_t& d) { number<std::uint8_t>(m, d, &Encoder::u8); }
};

// A statistic the visit raised or lowered by an amount moves by that amount from its value
// on disk, within its type, and a lowered one stops at 0 as the adjusters stop it.
template <typename T>
void carryAmount(T& out, T loaded, T now, T disk) {
  const std::int64_t amount = std::int64_t{now} - loaded;
  if (amount == 0) return;
  std::int64_t value = std::int64_t{disk} + amount;
  if (amount < 0) value = std::max(value, std::min<std::int64_t>(disk, 0));
  value = std::clamp<std::int64_t>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  out = static_cast<T>(value);
}

// A key part may be shorter than its field (a key built from a name argument).
std::string decodeName(std::string_view key) {
  if (key.empty()) throw KitError{err::kIllegalFunctionCall};
  std::size_t length = static_cast<std::uint8_t>(key[0]);
  return fixedWidth(key.substr(1, std::min<std::size_t>(length, 20)), 20);
}

}  // namespace

std::string encodePlayerKey(const PlayerRecord& r) {
  Encoder e;
  e.text(20, r.name);
  return e.out;
}

std::string encodePlayerData(const PlayerRecord& r) {
  Encoder e;
  forEachDataField(e, r);
  return e.out;
}

PlayerRecord decodePlayerRecord(std::string_view key, std::string_view data) {
  PlayerRecord r;
  Decoder d{data};
  forEachDataField(d, r);  // an empty data part (nothing read) fails on its first byte
  r.name = decodeName(key);
  return r;
}

PlayerRecord mergeVisitChanges(const PlayerRecord& loaded, const PlayerRecord& now, const PlayerRecord& onDisk) {
  PlayerRecord out = onDisk;
  ChangeTaker taker;
  taker.text(20, out.name, loaded.name, now.name);
  forEachDataField(taker, out, loaded, now);
  // The statistics are amounts won and spent: another visit's win and this one's both count.
  carryAmount(out.statHp, loaded.statHp, now.statHp, onDisk.statHp);
  carryAmount(out.statMh, loaded.statMh, now.statMh, onDisk.statMh);
  carryAmount(out.statGo, loaded.statGo, now.statGo, onDisk.statGo);
  carryAmount(out.statDe, loaded.statDe, now.statDe, onDisk.statDe);
  carryAmount(out.statSt, loaded.statSt, now.statSt, onDisk.statSt);
  carryAmount(out.statCh, loaded.statCh, now.statCh, onDisk.statCh);
  carryAmount(out.statGe, loaded.statGe, now.statGe, onDisk.statGe);
  carryAmount(out.statXp, loaded.statXp, now.statXp, onDisk.statXp);
  if (out.statMh != onDisk.statMh && out.statMh < 1 && onDisk.statMh >= 1) out.statMh = 1;
  if ((out.statHp != onDisk.statHp || out.statMh != onDisk.statMh) && out.statHp > out.statMh)
    out.statHp = std::max<std::int16_t>(out.statMh, 0);
  return out;
}

namespace {
template <typename T>
void noteClip(std::vector<std::string>& notes, const char* name, T loaded, T now, T disk) {
  const std::int64_t amount = std::int64_t{now} - loaded;
  if (amount == 0) return;
  const std::int64_t wanted = std::int64_t{disk} + amount;
  T written = disk;
  carryAmount(written, loaded, now, disk);
  if (written == wanted) return;
  notes.push_back(std::string(name) + (wanted < written ? " would go below " : " would go past ") +
                  std::to_string(written) + ": " + std::to_string(disk) + " in the record, " +
                  (amount > 0 ? "+" : "") + std::to_string(amount) + " this visit; " + std::to_string(written) +
                  " written");
}
}  // namespace

std::vector<std::string> mergeClips(const PlayerRecord& loaded, const PlayerRecord& now, const PlayerRecord& onDisk) {
  std::vector<std::string> notes;
  noteClip(notes, "hit points (Hp)", loaded.statHp, now.statHp, onDisk.statHp);
  noteClip(notes, "most hit points (Mh)", loaded.statMh, now.statMh, onDisk.statMh);
  noteClip(notes, "gold (Go)", loaded.statGo, now.statGo, onDisk.statGo);
  noteClip(notes, "dexterity (De)", loaded.statDe, now.statDe, onDisk.statDe);
  noteClip(notes, "strength (St)", loaded.statSt, now.statSt, onDisk.statSt);
  noteClip(notes, "charm (Ch)", loaded.statCh, now.statCh, onDisk.statCh);
  noteClip(notes, "gems (Ge)", loaded.statGe, now.statGe, onDisk.statGe);
  noteClip(notes, "experience (Xp)", loaded.statXp, now.statXp, onDisk.statXp);
  return notes;
}

std::string patchRecordBytes(std::string_view onDiskBytes, const PlayerRecord& onDisk, const PlayerRecord& merged) {
  std::string bytes(onDiskBytes);
  bytes.resize(kPlayerRecordLength, '\0');
  {
    std::string key = bytes.substr(0, kPlayerKeyLength);
    FieldPatcher keyPatcher{key};
    keyPatcher.text(20, merged.name, onDisk.name);
    bytes.replace(0, kPlayerKeyLength, key);
  }
  std::string data = bytes.substr(kPlayerKeyLength);
  FieldPatcher patcher{data};
  forEachDataField(patcher, merged, onDisk);
  bytes.replace(kPlayerKeyLength, kPlayerDataLength, data);
  return bytes;
}

namespace {
// Bytes past the end of the file read as zero, as a record GET reads them.
std::string wholeRecord(std::string bytes, std::size_t length) {
  bytes.resize(length, '\0');
  return bytes;
}
}  // namespace

RecordWriteBack::RecordWriteBack(Session& s) : s_(s) {
  const std::int64_t number = s.playerRecordNumber;
  if (number < 1) throw KitError{err::kBadRecordNumber};
  offset_ = (number - 1) * kPlayerRecordLength;
  // The file is had for writing also when the visit changed nothing: a record the door may
  // not write is a fault the sysop learns of at the first visit, not at the first kiss.
  fileNumber_ = s.files.freeFile();
  openWithRetry(s, s.playerFilePath, fileNumber_, OpenKind::RandomAccess, kPlayerRecordLength, true);
  // A visit that changed nothing in the record has nothing to write over it, nor to lock.
  if (s.exit.loadedRecord && s.record == *s.exit.loadedRecord) return;
  File& file = s.files[fileNumber_];
  // Another door's write-back of the same record waits for this one, and this one for it.
  file.lockRange(offset_, kPlayerRecordLength, kRecordLockWaitMs);
  // What the file holds now, also when another machine wrote it: a cached page would
  // bring back a record as it was before that machine's reward.
  oldBytes_ = wholeRecord(file.readUncached(offset_, kPlayerRecordLength), kPlayerRecordLength);
  oldLength_ = file.size();
  const bool present = oldLength_ >= offset_ + kPlayerRecordLength;
  // A record cut off the end of the file since start-up takes the visit's whole record.
  if (!s.exit.loadedRecord) {
    newBytes_ = encodePlayerKey(s.record) + encodePlayerData(s.record);
  } else {
    const PlayerRecord& loaded = *s.exit.loadedRecord;
    const std::string base = present ? oldBytes_ : encodePlayerKey(loaded) + encodePlayerData(loaded);
    const std::string_view view(base);
    const PlayerRecord onDisk = decodePlayerRecord(view.substr(0, kPlayerKeyLength), view.substr(kPlayerKeyLength));
    // The place holds another player now: the visit's changes belong to no record there.
    if (upperAscii(trimRight(onDisk.name)) != upperAscii(trimRight(loaded.name))) {
      s.files.close(fileNumber_);
      fileNumber_ = 0;
      terminateWithMessage(s, 0, "Varn PLAYER.DAT Corrupt!!!, Terminating...");
    }
    newBytes_ = patchRecordBytes(base, onDisk, mergeVisitChanges(loaded, s.record, onDisk));
    // Another visit spent what this one counted on: never cut short without a word.
    for (const std::string& note : mergeClips(loaded, s.record, onDisk))
      logNotice(s, "The caller's record at the way out: " + note);
  }
  if (present && newBytes_ == oldBytes_) newBytes_.clear();
  if (!present) {
    oldBytes_.clear();
    oldLength_ = std::min(oldLength_, offset_);  // what an undo cuts the file back to
  }
  if (newBytes_.empty()) s.files[fileNumber_].unlockRange(offset_, kPlayerRecordLength);
}

RecordWriteBack::~RecordWriteBack() {
  if (fileNumber_ > 0) s_.files.close(fileNumber_);
}

void RecordWriteBack::write() {
  if (newBytes_.empty()) return;
  File& file = s_.files[fileNumber_];
  try {
    file.writeAt(offset_, newBytes_);  // a write that fails puts the old bytes back itself
  } catch (const KitError&) {
    file.unlockRange(offset_, kPlayerRecordLength);
    throw;
  }
  written_ = true;
  try {
    file.sync();
  } catch (const KitError&) {
    // The kernel may have dropped the new bytes' pages with the error: the old ones go
    // back, so the record on disk is the old one whatever it kept.
    undo();
    throw;
  }
  // The rename and the directory's sync come after: other doors need not wait for them.
  file.unlockRange(offset_, kPlayerRecordLength);
}

void RecordWriteBack::undo() noexcept {
  if (!written_) return;
  written_ = false;
  try {
    File& file = s_.files[fileNumber_];
    file.lockRange(offset_, kPlayerRecordLength, kRecordLockWaitMs);
    const std::string now = wholeRecord(file.readUncached(offset_, kPlayerRecordLength), kPlayerRecordLength);
    std::string back = oldBytes_;
    if (!oldBytes_.empty() && now != newBytes_) {
      // Another door wrote the record since: its changes stay, this visit's go.
      const std::string_view n(now), w(newBytes_), o(oldBytes_);
      const PlayerRecord onDisk = decodePlayerRecord(n.substr(0, kPlayerKeyLength), n.substr(kPlayerKeyLength));
      const PlayerRecord written = decodePlayerRecord(w.substr(0, kPlayerKeyLength), w.substr(kPlayerKeyLength));
      const PlayerRecord before = decodePlayerRecord(o.substr(0, kPlayerKeyLength), o.substr(kPlayerKeyLength));
      back = patchRecordBytes(now, onDisk, mergeVisitChanges(written, before, onDisk));
    }
    if (oldBytes_.empty()) {
      // The record was past the end: the file goes back to its old length.
      file.truncateTo(oldLength_);
    } else {
      file.writeAt(offset_, back);
    }
    file.sync();
    file.unlockRange(offset_, kPlayerRecordLength);
  } catch (const KitError&) {
    undoFailed_ = true;
  }
}

void playerRecordIo(Session& s, std::int16_t mode, std::string_view name, std::int16_t recordNumber) {
  if (mode <= 0) return;
  underKitTrap(s, [&] {
    std::string key, data;
    if (mode == 1) {
      RecordWriteBack(s).write();
      s.exit.loadedRecord = s.record;
      return;
    }
    std::int16_t op = static_cast<std::int16_t>(RecordOp::ReadByNumber);
    if (mode >= 3) {
      // A key built from the name as passed: it matches only a full, blank-padded name.
      key.assign(1, static_cast<char>(trimBlanks(name).size() & 0xFF));
      key.append(name);
      op = static_cast<std::int16_t>(RecordOp::FindByKey);
    }
    std::string builtKey = key;
    recordFileAccess(s, op, recordNumber, kPlayerDataLength, kPlayerKeyLength, key, data,
                     s.playerFilePath);
    s.record = decodePlayerRecord(mode >= 3 ? builtKey : key, data);
    s.exit.loadedRecord = s.record;
  });
}

}  // namespace tavrin
