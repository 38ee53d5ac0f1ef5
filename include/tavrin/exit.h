#pragma once
// The ways out: exitToHost (with or without write-back), terminateWithMessage (logs
// first), the error routine and its two traps, and the carrier-loss handler.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/errors.h"

namespace tavrin {
struct Session;

[[noreturn]] void exitToHost(Session& s, std::int16_t writeBack);
[[noreturn]] void terminateWithMessage(Session& s, std::int16_t status, std::string_view message);
// The same, with a notice logged on the line after the message (and in the same write).
[[noreturn]] void terminateWithNotice(Session& s, std::int16_t status, std::string_view message,
                                      std::string_view notice);
// Returns only for a retryable error (53, 70, 75) while fewer than six waits are counted.
void errorRoutine(Session& s, std::int16_t errorNumber);
// The kit's trap for an error that escaped a kit operation: the error routine, and since
// no statement is repeated on Linux, a return from it ends the run as a fatal error.
[[noreturn]] void kitErrorTrap(Session& s, const KitError& e);
// The game's trap: a retryable error ends the visit without write-back and without a log.
[[noreturn]] void gameErrorTrap(Session& s, const KitError& e);
[[noreturn]] void carrierLossHandler(Session& s);

// Runs body under the kit's error trap: a KitError that escapes it ends the run.
template <typename F>
decltype(auto) underKitTrap(Session& s, F&& body) {
  try {
    return body();
  } catch (const KitError& e) {
    kitErrorTrap(s, e);
  }
}

// A line in the error log that ends nothing: something the sysop should know of.
void logNotice(Session& s, std::string_view message);

// The error log line: "mm-dd-yyyy-hh:mm:ss" + message (without CR LF).
std::string errorLogLine(std::string_view date, std::string_view time, std::string_view message);
// Where the error log goes: kitDataPath + TAVRIN.ERR when TAVRIN1.DAT is there, else TAVRIN.ERR.
std::string errorLogPath(const Session& s);

}  // namespace tavrin
