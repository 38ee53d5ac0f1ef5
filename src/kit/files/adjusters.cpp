#include "kit/files/adjusters.h"
// Stub: filled in by the files work.
namespace tavrin {
void adjustCh(PlayerRecord&, std::int16_t, std::int16_t&) {}
void adjustDe(PlayerRecord&, std::int16_t, std::int16_t&) {}
void adjustGe(PlayerRecord&, std::int16_t, std::int16_t&) {}
void adjustSt(PlayerRecord&, std::int16_t, std::int16_t&) {}
void adjustGo(PlayerRecord&, std::int16_t, std::int32_t&) {}
void adjustXp(PlayerRecord&, std::int16_t, std::int32_t&) {}
void adjustMh(PlayerRecord&, std::int16_t, std::int16_t&) {}
void raiseHp(PlayerRecord&, std::int16_t&) {}
void lowerHp(PlayerRecord&, std::int16_t&) {}
void randomShareOfHp(const PlayerRecord&, const UniformSource&, std::int16_t, std::int16_t&) {}
void levelRandomAmountA(const PlayerRecord&, const UniformSource&, std::int16_t, std::int32_t&) {}
void levelRandomAmountB(const PlayerRecord&, const UniformSource&, std::int16_t, std::int32_t&) {}
void levelTableValue(const PlayerRecord&, std::int16_t, std::int16_t&) {}
void deWithoutTable(const PlayerRecord&, std::int16_t&) {}
void stWithoutTable(const PlayerRecord&, std::int16_t&) {}
}  // namespace tavrin
