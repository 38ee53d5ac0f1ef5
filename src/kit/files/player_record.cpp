#include "tavrin/player_record.h"

#include "tavrin/record_file.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

// Visits the fields of the data part (file offsets 21-235) in file order.
template <typename Record, typename Visitor>
void forEachDataField(Record& r, Visitor& v) {
  v.text(r.longName, 50);
  v.i16(r.statHp);
  v.i16(r.i16At74);
  v.i16(r.i16At76);
  v.i16(r.statMh);
  v.i16(r.stTableIndex);
  v.text(r.textAt83, 20);
  v.i16(r.i16At103);
  v.i16(r.i16At105);
  v.i16(r.i16At107);
  v.i32(r.statGo);
  v.i32(r.i32At113);
  v.i16(r.statDe);
  v.i16(r.statSt);
  v.i16(r.statCh);
  v.i16(r.i16At123);
  v.i16(r.i16At125);
  v.i16(r.level);
  v.i16(r.i16At129);
  v.text(r.textAt132, 20);
  v.i16(r.deTableIndex);
  v.u8(r.u8At154);
  v.u8(r.u8At155);
  v.i16(r.statGe);
  v.i32(r.statXp);
  v.u8(r.u8At162);
  v.u8(r.u8At163);
  v.i16(r.i16At164);
  v.i16(r.i16At166);
  v.i16(r.i16At168);
  v.u8(r.u8At170);
  v.i16(r.i16At171);
  v.text(r.textAt174, 5);
  v.u8(r.u8At179);
  v.i16(r.statHs);
  v.text(r.textAt183, 25);
  v.i16(r.i16At208);
  v.i16(r.i16At210);
  v.i16(r.i16At212);
  v.u8(r.u8At214);
  v.u8(r.u8At215);
  v.u8(r.u8At216);
  v.u8(r.u8At217);
  v.u8(r.u8At218);
  v.u8(r.u8At219);
  v.u8(r.u8At220);
  v.i16(r.i16At221);
  v.i32(r.i32At223);
  v.i16(r.i16At227);
  v.i16(r.i16At229);
  v.u8(r.u8At231);
  v.u8(r.u8At232);
  v.u8(r.u8At233);
  v.u8(r.u8At234);
  v.u8(r.u8At235);
}

struct Encoder {
  std::string out;

  // Length byte without trailing blanks, then the whole field blank-padded.
  void text(const std::string& value, std::size_t width) {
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
  void text(std::string& value, std::size_t width) {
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

// A key part may be shorter than its field (a key built from a name argument).
std::string decodeName(std::string_view key) {
  if (key.empty()) throw KitError{err::kIllegalFunctionCall};
  std::size_t length = static_cast<std::uint8_t>(key[0]);
  return fixedWidth(key.substr(1, std::min<std::size_t>(length, 20)), 20);
}

}  // namespace

std::string encodePlayerKey(const PlayerRecord& r) {
  Encoder e;
  e.text(r.name, 20);
  return e.out;
}

std::string encodePlayerData(const PlayerRecord& r) {
  Encoder e;
  forEachDataField(r, e);
  return e.out;
}

PlayerRecord decodePlayerRecord(std::string_view key, std::string_view data) {
  PlayerRecord r;
  Decoder d{data};
  forEachDataField(r, d);  // an empty data part (nothing read) fails on its first byte
  r.name = decodeName(key);
  return r;
}

void playerRecordIo(Session& s, std::int16_t mode, std::string_view name, std::int16_t recordNumber) {
  if (mode <= 0) return;
  underKitTrap(s, [&] {
    std::string key, data;
    if (mode == 1) {
      key = encodePlayerKey(s.record);
      data = encodePlayerData(s.record);
      std::int16_t number = s.playerRecordNumber;
      recordFileAccess(s, static_cast<std::int16_t>(RecordOp::Update), number, kPlayerDataLength,
                       kPlayerKeyLength, key, data, s.playerFilePath);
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
  });
}

}  // namespace tavrin
