#include "kit/session/exit.h"
// Stub: filled in by the files work.
#include "kit/session/session.h"
namespace tavrin {
void exitToHost(Session& s, std::int16_t) { s.exitStarted = true; throw SessionEnd{}; }
void terminateWithMessage(Session& s, std::int16_t status, std::string_view) { exitToHost(s, status); }
void errorRoutine(Session& s, std::int16_t) { exitToHost(s, 0); }
void kitErrorTrap(Session& s, const KitError&) { exitToHost(s, 0); }
void gameErrorTrap(Session& s, const KitError&) { exitToHost(s, 0); }
void carrierLossHandler(Session& s) { exitToHost(s, 1); }
std::string errorLogLine(std::string_view, std::string_view, std::string_view) { return {}; }
std::string errorLogPath(const Session&) { return "TAVRIN.ERR"; }
}  // namespace tavrin
