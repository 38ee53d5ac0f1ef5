#pragma once
// A host directory and a door directory in a fresh temporary directory, laid out the way
// VARN leaves them for the door: TAVRIN.DAT, PLAYER.DAT, INFO.n, NODEn.DAT.
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/player_record.h"

namespace tavrin::test {

namespace fs = std::filesystem;

PlayerRecord makePlayer(const std::string& name, std::int16_t level);

// The fourteen lines of a drop file for the caller at index `playerIndex`.
struct DropSpec {
  int playerIndex = 0;
  std::string name = "Brannoc";
  bool ansi = true;
  bool fairy = false;
  int minutes = 30;
  int commPort = 1;
  bool fossil = true;
  long speed = 38400;
};
std::vector<std::string> dropLines(const DropSpec& spec);

class DoorDir {
 public:
  // Under /tmp, so the host path stays within TAVRIN.DAT's 31 characters.
  explicit DoorDir(const std::string& doorName = "door");
  ~DoorDir();
  DoorDir(const DoorDir&) = delete;
  DoorDir& operator=(const DoorDir&) = delete;

  fs::path root, host, door;

  // Writes the whole usual set: TAVRIN.DAT, three players, INFO.1, NODE1.DAT.
  void layOut(const DropSpec& drop = {});
  void writeConfig(const std::string& hostLine);
  void writePlayers(const std::vector<PlayerRecord>& players);
  void writeDrop(const std::vector<std::string>& lines, int node = 1);
  void writeNode(int node = 1);

  std::vector<PlayerRecord> players;  // as written
  std::string commandTail(int node = 1) const;
};

void writeBytes(const fs::path& path, const std::string& bytes);
std::string readBytes(const fs::path& path);
std::string joinLines(const std::vector<std::string>& lines);  // each + CR LF
PlayerRecord readPlayer(const fs::path& playerFile, int recordNumber);

}  // namespace tavrin::test
