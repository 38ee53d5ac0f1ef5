#pragma once
// The Copper Fountain: the whole visit once the kit has started the door.
#include <tavrin/tavrin.h>

#include <cstdint>
#include <string>

namespace fountain {

inline const tavrin::DoorIdentity identity{.name = "The Copper Fountain", .version = " v1.0"};

// A coin's price, and what one wish may cost at most.
inline constexpr std::int32_t kCoin = 7;
inline constexpr std::int32_t kLargestWish = 99999;

// The visit: the fountain's menu; it ends in exitToHost, never returns.
[[noreturn]] void visit(tavrin::Session& s);

// The gold in the fountain, from fountain.dat in the door's directory (0 when there is none).
std::int64_t goldInTheFountain();

}  // namespace fountain
