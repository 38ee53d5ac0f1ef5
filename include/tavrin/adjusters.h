/*
 * Declares functions that change a PlayerRecord in place and others that take it const and hand a
 * number back through their last parameter. In the first group amount is both request and reply,
 * so a variable reused for a second call carries the change the first one made, not what was
 * asked.
 */
#pragma once
// Statistic adjusters: mode 0 takes away, 1 adds, anything else does nothing; amount comes
// back as the change really made.
#include <cstdint>
#include <functional>

#include "tavrin/player_record.h"

namespace tavrin {

// Uniform draws r with 0 <= r < 1.
using UniformSource = std::function<double()>;

void adjustCh(PlayerRecord&, std::int16_t mode, std::int16_t& amount);
void adjustDe(PlayerRecord&, std::int16_t mode, std::int16_t& amount);
void adjustGe(PlayerRecord&, std::int16_t mode, std::int16_t& amount);
void adjustSt(PlayerRecord&, std::int16_t mode, std::int16_t& amount);
// This and the next need a 32-bit variable: a 16-bit one cannot bind to the reference.
void adjustGo(PlayerRecord&, std::int16_t mode, std::int32_t& amount);
void adjustXp(PlayerRecord&, std::int16_t mode, std::int32_t& amount);
void adjustMh(PlayerRecord&, std::int16_t mode, std::int16_t& amount);
void raiseHp(PlayerRecord&, std::int16_t& amount);
void lowerHp(PlayerRecord&, std::int16_t& amount);

// The caller supplies the draws; the record stays as it was until an adjuster is called.
void randomShareOfHp(const PlayerRecord&, const UniformSource&, std::int16_t mode, std::int16_t& result);
void levelRandomAmountA(const PlayerRecord&, const UniformSource&, std::int16_t mode, std::int32_t& result);
void levelRandomAmountB(const PlayerRecord&, const UniformSource&, std::int16_t mode, std::int32_t& result);
void levelTableValue(const PlayerRecord&, std::int16_t table, std::int16_t& result);
void deWithoutTable(const PlayerRecord&, std::int16_t& result);
void stWithoutTable(const PlayerRecord&, std::int16_t& result);

}  // namespace tavrin
