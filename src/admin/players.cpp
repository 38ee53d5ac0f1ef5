// parwick-admin players FILE: the records of a VARN player file, as a table or as JSON.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "kit/files/player_record.h"
#include "kit/session/errors.h"
#include "kit/session/text.h"

namespace parwick::admin {

namespace {

constexpr const char* kHelp =
    "usage: parwick-admin players [--json] PLAYERFILE\n"
    "\n"
    "Lists the records of a VARN player file (PLAYER.DAT): record number, name,\n"
    "level and the statistics the stone can change. With --json, one JSON array of\n"
    "objects; text bytes above 127 (code page 437) appear as \\u0080 to \\u00ff.\n";

struct Row {
  int number;
  tavrin::PlayerRecord record;
};

// Printable ASCII as it is; any other byte as '?', so a name cannot steer the terminal.
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : tavrin::trimRight(text)) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  return out;
}


// Each column as wide as its widest entry, so a usual player file fits 80 columns.
void printTable(const std::vector<Row>& rows) {
  const std::vector<std::string> header = {"#", "Name", "Level", "Hp", "Mh", "Ch", "Ge",
                                           "De", "St", "Xp", "Go", "Hs"};
  std::vector<std::vector<std::string>> cells = {header};
  for (const auto& row : rows) {
    const auto& r = row.record;
    cells.push_back({std::to_string(row.number), shown(r.name), std::to_string(r.level),
                     std::to_string(r.statHp), std::to_string(r.statMh), std::to_string(r.statCh),
                     std::to_string(r.statGe), std::to_string(r.statDe), std::to_string(r.statSt),
                     std::to_string(r.statXp), std::to_string(r.statGo), r.statHs ? "T" : "F"});
  }
  std::vector<std::size_t> width(header.size(), 0);
  for (const auto& line : cells)
    for (std::size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
  width[0] = std::max<std::size_t>(width[0], 4);
  width[1] = std::max<std::size_t>(width[1], 20);  // the name field's own width
  for (const auto& line : cells) {
    std::string out;
    for (std::size_t c = 0; c < line.size(); ++c) {
      const std::string pad(width[c] - line[c].size(), ' ');
      if (c == 1) out += "  " + line[c] + pad;  // the name, left-aligned
      else out += (c == 0 ? "" : " ") + pad + line[c];
    }
    std::puts(out.c_str());
  }
}

void printJson(const std::vector<Row>& rows) {
  std::printf("[");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i].record;
    std::printf(
        "%s\n  {\"record\": %d, \"name\": %s, \"longName\": %s, \"level\": %d, \"hp\": %d, \"mh\": %d, "
        "\"ch\": %d, \"ge\": %d, \"de\": %d, \"st\": %d, \"xp\": %d, \"go\": %d, \"hs\": %d}",
        i ? "," : "", rows[i].number, jsonString(r.name).c_str(), jsonString(r.longName).c_str(), r.level,
        r.statHp, r.statMh, r.statCh, r.statGe, r.statDe, r.statSt, r.statXp, r.statGo, r.statHs);
  }
  std::printf("%s]\n", rows.empty() ? "" : "\n");
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : tavrin::trimRight(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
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
    else if (a.starts_with("--"))
      return fail("players: unknown option " + a);
    else
      files.push_back(a);
  }
  if (files.size() != 1) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(files[0], ec)) return fail("players: no player file " + files[0]);
  std::ifstream in(files[0], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return fail("players: cannot read " + files[0]);

  std::vector<Row> rows;
  const std::size_t count = bytes.size() / tavrin::kPlayerRecordLength;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view rec = std::string_view(bytes).substr(i * tavrin::kPlayerRecordLength,
                                                                tavrin::kPlayerRecordLength);
    try {
      rows.push_back({static_cast<int>(i + 1),
                      tavrin::decodePlayerRecord(rec.substr(0, tavrin::kPlayerKeyLength),
                                                 rec.substr(tavrin::kPlayerKeyLength))});
    } catch (const tavrin::KitError& e) {
      return fail("players: record " + std::to_string(i + 1) + " cannot be read (error " +
                  std::to_string(e.number) + ")");
    }
  }
  if (bytes.size() % tavrin::kPlayerRecordLength != 0)
    std::fprintf(stderr, "parwick-admin: players: %zu bytes at the end of %s are no whole record\n",
                 bytes.size() % tavrin::kPlayerRecordLength, files[0].c_str());
  json ? printJson(rows) : printTable(rows);
  return 0;
}

}  // namespace parwick::admin
