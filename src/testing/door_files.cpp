/*
 * Builds a throwaway door installation under /tmp and reads back what is left in it. A DoorDir
 * creates the host and door directories, layOut fills them through the write methods, and the
 * destructor deletes the tree. Each write method replaces one whole file, so a test can call it
 * again after layOut to change just that file.
 */
#include "tavrin/testing/door_files.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tavrin/text.h"

namespace tavrin::test {

// Level 7 gives statHp 70 and statMh 84; above level 2730 the statMh product no longer fits in 16
// bits.
PlayerRecord makePlayer(const std::string& name, std::int16_t level) {
  PlayerRecord r;
  r.name = fixedWidth(name, 20);
  r.longName = fixedWidth(name + " of Varn", 50);
  r.level = level;
  r.statHp = static_cast<std::int16_t>(10 * level);
  r.statMh = static_cast<std::int16_t>(12 * level);
  r.statCh = 11;
  r.statGe = 22;
  r.statXp = 3300;
  r.statDe = 44;
  r.statSt = 55;
  r.statGo = 6600;
  r.i16At74 = -7;
  r.u8At235 = 255;
  r.textAt83 = fixedWidth("sword", 20);
  return r;
}

// An entry's position is its line number in the drop file, so an insertion shifts all later ones.
// Trailing blanks reach the file, since joinLines trims nothing.
std::vector<std::string> dropLines(const DropSpec& d) {
  return {std::to_string(d.playerIndex),
          d.ansi ? "3" : "0",
          "RIP NO",
          d.fairy ? "FAIRY YES" : "FAIRY NO",
          std::to_string(d.minutes),
          d.name,
          "Real Name  ",
          "Some BBS",
          std::to_string(d.commPort),
          std::to_string(d.speed),
          "0",
          d.fossil ? "FOSSIL" : "UART",
          "line 13 ",
          "line 14"};
}

DoorDir::DoorDir(const std::string& doorName) {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/pwXXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  host = root / "host";
  door = root / doorName;
  fs::create_directories(host);
  fs::create_directories(door);
}

DoorDir::~DoorDir() {
  // With an error code, a failed removal does not throw out of the destructor, which would end the
  // test program.
  std::error_code ec;
  fs::remove_all(root, ec);
}

void DoorDir::layOut(const DropSpec& drop) {
  writeConfig(host.string() + "/");
  writePlayers({makePlayer("Brannoc", 3), makePlayer("Elsbeth", 7), makePlayer("Mordane", 12)});
  writeDrop(dropLines(drop));
  writeNode();
}

void DoorDir::writeConfig(const std::string& hostLine) {
  writeBytes(door / "TAVRIN.DAT", joinLines({hostLine, hostLine, "Test BBS", "Sysop", "Varn", "Parwick"}));
}

void DoorDir::writePlayers(const std::vector<PlayerRecord>& list) {
  players = list;
  std::string bytes;
  // Key and data follow each other with no separator; readPlayer finds records by this fixed
  // spacing.
  for (const auto& p : list) bytes += encodePlayerKey(p) + encodePlayerData(p);
  writeBytes(host / "PLAYER.DAT", bytes);
}

void DoorDir::writeDrop(const std::vector<std::string>& lines, int node) {
  writeBytes(host / ("INFO." + std::to_string(node)), joinLines(lines));
}

void DoorDir::writeNode(int node) {
  writeBytes(host / ("NODE" + std::to_string(node) + ".DAT"), joinLines({"NODE", "PORT 4"}));
}

std::string DoorDir::commandTail(int node) const {
  return "/CP" + door.string() + " /N" + std::to_string(node);
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as empty, so readPlayer then reports no such record.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

PlayerRecord readPlayer(const fs::path& playerFile, int recordNumber) {
  const std::string bytes = readBytes(playerFile);
  // Record numbers start at 1: after layOut, record 2 is Elsbeth, one record length in.
  const std::size_t at = static_cast<std::size_t>(recordNumber - 1) * kPlayerRecordLength;
  if (at + kPlayerRecordLength > bytes.size()) throw std::runtime_error("no such record");
  return decodePlayerRecord(std::string_view(bytes).substr(at, kPlayerKeyLength),
                            std::string_view(bytes).substr(at + kPlayerKeyLength, kPlayerDataLength));
}

}  // namespace tavrin::test
