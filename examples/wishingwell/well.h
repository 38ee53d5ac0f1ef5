#pragma once
// The Wishing Well: the whole visit once the kit has started the door.
#include <tavrin/tavrin.h>

#include <cstdint>
#include <string>

namespace wishingwell {

inline const tavrin::DoorIdentity identity{.name = "The Wishing Well", .version = " v1.0"};

// A coin's price, and what one wish may cost at most.
inline constexpr std::int32_t kCoin = 7;
inline constexpr std::int32_t kLargestWish = 99999;

// The visit: the well's menu; it ends in exitToHost, never returns.
[[noreturn]] void visit(tavrin::Session& s);

// The gold in the well, from well.dat in the door's directory (0 when there is none).
std::int64_t goldInTheWell();

}  // namespace wishingwell
