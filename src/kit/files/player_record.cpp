#include "kit/files/player_record.h"
// Stub: filled in by the files work.
namespace tavrin {
std::string encodePlayerKey(const PlayerRecord&) { return {}; }
std::string encodePlayerData(const PlayerRecord&) { return {}; }
PlayerRecord decodePlayerRecord(std::string_view, std::string_view) { return {}; }
void playerRecordIo(Session&, std::int16_t, std::string_view, std::int16_t) {}
}  // namespace tavrin
