#pragma once
// The Lamplighter's lane: the whole visit once the kit has started the door.
#include <tavrin/tavrin.h>

namespace lamplighter {

inline const tavrin::DoorIdentity identity{.name = "The Lamplighter", .version = " v1.0"};

// The visit: the title, the lane and its lamps; it ends in exitToHost, never returns.
[[noreturn]] void lane(tavrin::Session& s);

}  // namespace lamplighter
