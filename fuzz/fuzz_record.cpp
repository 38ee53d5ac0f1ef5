// The player-record decoder on any bytes: decoding never crashes, and what it decodes
// saves and decodes back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavrin/player_record.h"
#include "tavrin/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view key = bytes.substr(0, tavrin::kPlayerKeyLength);
  std::string_view rest = bytes.size() > key.size() ? bytes.substr(key.size()) : std::string_view{};
  try {
    tavrin::PlayerRecord first = tavrin::decodePlayerRecord(key, rest);
    std::string k = tavrin::encodePlayerKey(first), d = tavrin::encodePlayerData(first);
    if (k.size() != tavrin::kPlayerKeyLength || d.size() != tavrin::kPlayerDataLength) std::abort();
    if (!(tavrin::decodePlayerRecord(k, d) == first)) std::abort();
  } catch (const tavrin::KitError&) {
  }
  return 0;
}
