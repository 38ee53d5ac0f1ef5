#pragma once
// The Wishing Well: the whole visit once the kit has started the door.
#include <tavrin/tavrin.h>

#include <cstdint>
#include <map>
#include <string>

namespace wishingwell {

inline const tavrin::DoorIdentity identity{.name = "The Wishing Well", .version = " v1.0"};

// well.dat in the door's directory, one line a caller: the BBS's user number and the coins
// they have tossed, "7 12". Every node reads and writes it whole under one lock.
inline constexpr const char* kWellFile = "well.dat";
using Coins = std::map<std::int32_t, std::int64_t>;
Coins parseWell(const std::string& text);
std::string wellText(const Coins& coins);

// The visit: the well and its coins; it ends in exitToHost, never returns.
[[noreturn]] void well(tavrin::Session& s);

}  // namespace wishingwell
