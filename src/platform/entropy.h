#pragma once
// Seed material from the operating system's entropy pool: what a caller can neither time
// nor guess, unlike the clock.
#include <array>
#include <cstdint>
#include <optional>

namespace tavrin {

// Eight words from getrandom(2), or /dev/urandom where that call is missing or refused;
// empty when neither gives them.
std::optional<std::array<std::uint32_t, 8>> entropyWords();

}  // namespace tavrin
