#include "game/parwick.h"
// Stub: filled in by the door work.
#include "kit/session/errors.h"
#include "kit/session/session.h"
namespace parwick {
int runDoor(tavrin::Session&, std::string_view) { return 0; }
void showTitle(tavrin::Session&) {}
void castleMenu(tavrin::Session&) { throw tavrin::SessionEnd{}; }
void leaveCastle(tavrin::Session&) { throw tavrin::SessionEnd{}; }
void visitCheck(tavrin::Session&) {}
void kissStone(tavrin::Session&) { throw tavrin::SessionEnd{}; }
void recordVisit(tavrin::Session&) { throw tavrin::SessionEnd{}; }
void applyOutcome(tavrin::Session&, int) {}
}  // namespace parwick
