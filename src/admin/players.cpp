// parwick-admin players FILE: the records of a VARN player file, as a table or as JSON.
// The file is read as the door reads it, record by record, with the door's own count.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "tavrin/player_record.h"
#include "tavrin/record_file.h"
#include "tavrin/errors.h"
#include "tavrin/text.h"
#include "platform/cp437.h"
#include "platform/files.h"

namespace parwick::admin {

namespace {

constexpr const char* kCommand = "players";
constexpr const char* kHelp =
    "Usage: parwick-admin players [--json] PLAYERFILE\n"
    "\n"
    "Lists the records of a VARN player file (PLAYER.DAT): record number, name,\n"
    "level and the statistics the stone can change. The records are the ones the\n"
    "door sees: a last record cut short counts when more than half of it is there,\n"
    "and its missing bytes read as zero. Names are shown with the glyphs of code\n"
    "page 437, as the door's screen shows them.\n"
    "\n"
    "  --json   one JSON array of objects; each text byte is its code page 437\n"
    "           glyph, written as a \\u escape above 127\n"
    "  --help   show this text\n";

// A record that cannot be read ends the listing; the message says which and why.
struct ReadFailure {
  std::string message;
};

// Every record the door would see, in order, one at a time.
void forEachRecord(tavrin::File& file, long count,
                   const std::function<void(long, const tavrin::PlayerRecord&)>& visit) {
  std::string key, data;
  for (long n = 1; n <= count; ++n) {
    try {
      tavrin::readRecord(file, n, tavrin::kPlayerKeyLength, tavrin::kPlayerDataLength, key, data);
      visit(n, tavrin::decodePlayerRecord(key, data));
    } catch (const tavrin::KitError& e) {
      throw ReadFailure{"cannot read record " + std::to_string(n) + " of " + printable(file.path()) + ": " +
                        tavrin::err::text(e.number)};
    }
  }
}

// A text as the glyphs a PC screen shows for it: no byte of it can steer the terminal.
std::string shown(std::string_view text) { return tavrin::utf8FromCp437(tavrin::trimRight(text)); }

// One line of the table: each cell's text and its width on the screen (one a glyph).
struct Cell {
  std::string text;
  std::size_t width;
};

std::vector<Cell> tableLine(long n, const tavrin::PlayerRecord& r) {
  auto number = [](long v) {
    std::string t = std::to_string(v);
    return Cell{t, t.size()};
  };
  return {number(n),          {shown(r.name), tavrin::trimRight(r.name).size()},
          number(r.level),    number(r.statHp), number(r.statMh), number(r.statCh),
          number(r.statGe),   number(r.statDe), number(r.statSt), number(r.statXp),
          number(r.statGo),   {r.statHs ? "T" : "F", 1}};
}

void printLine(const std::vector<Cell>& line, const std::vector<std::size_t>& width) {
  std::string out;
  for (std::size_t c = 0; c < line.size(); ++c) {
    const std::string pad(width[c] - std::min(width[c], line[c].width), ' ');
    if (c == 1) out += "  " + line[c].text + pad;  // the name, left-aligned
    else out += (c == 0 ? "" : " ") + pad + line[c].text;
  }
  std::puts(out.c_str());
}

// Each column as wide as its widest entry, so a usual player file fits 80 columns: one
// pass to measure, one to print, so no file is ever held in memory.
void printTable(tavrin::File& file, long count) {
  std::vector<Cell> header;
  for (const char* h : {"#", "Name", "Level", "Hp", "Mh", "Ch", "Ge", "De", "St", "Xp", "Go", "Hs"})
    header.push_back({h, std::string_view(h).size()});
  std::vector<std::size_t> width(header.size(), 0);
  auto measure = [&width](const std::vector<Cell>& line) {
    for (std::size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].width);
  };
  measure(header);
  forEachRecord(file, count, [&](long n, const tavrin::PlayerRecord& r) { measure(tableLine(n, r)); });
  width[0] = std::max<std::size_t>(width[0], 4);
  width[1] = std::max<std::size_t>(width[1], 20);  // the name field's own width
  printLine(header, width);
  forEachRecord(file, count,
                [&](long n, const tavrin::PlayerRecord& r) { printLine(tableLine(n, r), width); });
}

void printJson(tavrin::File& file, long count) {
  std::printf("[");
  long printed = 0;
  // A record that fails part-way still leaves valid JSON: the records before it.
  auto close = [&printed] { std::printf("%s]\n", printed == 0 ? "" : "\n"); };
  try {
    forEachRecord(file, count, [&printed](long n, const tavrin::PlayerRecord& r) {
      std::printf(
          "%s\n  {\"record\": %ld, \"name\": %s, \"longName\": %s, \"level\": %d, \"hp\": %d, \"mh\": %d, "
          "\"ch\": %d, \"ge\": %d, \"de\": %d, \"st\": %d, \"xp\": %d, \"go\": %d, \"hs\": %d}",
          n > 1 ? "," : "", n, jsonString(r.name).c_str(), jsonString(r.longName).c_str(), r.level,
          r.statHp, r.statMh, r.statCh, r.statGe, r.statDe, r.statSt, r.statXp, r.statGo, r.statHs);
      ++printed;
    });
  } catch (...) {
    close();
    throw;
  }
  close();
}

// What the door makes of a length that is no whole number of records.
void warnAboutTheEnd(const std::string& path, std::int64_t bytes, long count) {
  const long long rest = bytes % tavrin::kPlayerRecordLength;
  if (rest == 0) return;
  if (count * static_cast<std::int64_t>(tavrin::kPlayerRecordLength) > bytes)
    warn(kCommand, "record " + std::to_string(count) + " of " + path + " holds only " +
                       counted(rest, "byte", "bytes") + " of " +
                       std::to_string(tavrin::kPlayerRecordLength) +
                       "; the door reads the rest as zero bytes");
  else
    warn(kCommand, "the last " + counted(rest, "byte", "bytes") + " of " + path +
                       " are less than half a record; the door does not count them");
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : tavrin::trimRight(text)) {
    const char32_t glyph = tavrin::cp437Glyph(c);
    if (glyph == U'"' || glyph == U'\\') {
      out += '\\';
      out += static_cast<char>(glyph);
    } else if (glyph >= 0x20 && glyph < 0x7F) {
      out += static_cast<char>(glyph);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(glyph));
      out += buf;
    }
  }
  return out + "\"";
}

int playersCommand(const Args& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  bool json = false;
  std::vector<std::string> files;
  for (const auto& a : args) {
    if (a == "--json")
      json = true;
    else if (a.size() > 1 && a[0] == '-')
      return usageError(kCommand, "unknown option " + a, kHelp);
    else
      files.push_back(a);
  }
  if (files.empty()) return usageError(kCommand, "the player file is missing", kHelp);
  if (files.size() > 1) return usageError(kCommand, "one player file at a time", kHelp);
  const std::string& path = files[0];

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return fail(kCommand, "there is no file " + printable(path));
  if (!fs::is_regular_file(status)) return fail(kCommand, printable(path) + " is not a plain file");
  try {
    tavrin::File file = tavrin::File::open(path, tavrin::OpenKind::Binary);
    const std::int64_t bytes = file.size();
    const long count = tavrin::recordCount(bytes, tavrin::kPlayerRecordLength);
    json ? printJson(file, count) : printTable(file, count);
    std::fflush(stdout);
    warnAboutTheEnd(printable(path), bytes, count);
  } catch (const ReadFailure& f) {
    std::fflush(stdout);
    return fail(kCommand, f.message);
  } catch (const tavrin::KitError& e) {
    return fail(kCommand, "cannot read " + printable(path) + ": " + tavrin::err::text(e.number));
  }
  return 0;
}

}  // namespace parwick::admin
