#pragma once
// The ways out: exitToHost (with or without write-back), terminateWithMessage (logs
// first), the error routine and its two traps, and the carrier-loss handler. None of the
// ways out returns: each ends in SessionEnd, which only runDoor catches. A way out asked
// for while one is under way goes on with the one under way.
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/errors.h"

namespace tavrin {
struct Session;

// Back to the host. writeBack 1: the caller's record, then the drop file's fairy flag and
// minutes left, are written back (a failure there is logged and the rest not written).
// Then, either way: the host's directory, every file closed, the line released without
// hanging up, the local screen restored. The door's way-out hook runs first.
[[noreturn]] void exitToHost(Session& s, std::int16_t writeBack);
// The message appended to the error log (TAVRIN.ERR) with the date and time, shown on the
// local screen for a second, then exitToHost(status): 1 writes back, 0 does not.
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
// For a door's own file steps, where a busy file should only send the caller home.
[[noreturn]] void gameErrorTrap(Session& s, const KitError& e);
// "Carrier Lost!!, Terminating...", with write-back once the caller's record is in. The kit
// runs it itself as soon as a send or read finds the carrier gone.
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
