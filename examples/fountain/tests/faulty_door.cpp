// A door that fails as a door author's might, chosen by FAULTY_DOOR in its environment:
// "body" throws a type of its own from the door's body (after changing the record),
// "hook" throws a number from its way-out hook and leaves as usual.
#include <tavrin/tavrin.h>

#include <cstdlib>
#include <string>

namespace {
struct Unhappy {};
}  // namespace

int main(int argc, char** argv) {
  const char* fault = std::getenv("FAULTY_DOOR");
  const std::string mode = fault == nullptr ? "" : fault;
  return tavrin::runDoor(argc, argv, {.name = "The Faulty Door"}, [mode](tavrin::Session& s) {
    s.record.statGo += 100;
    if (mode == "body") throw Unhappy{};
    if (mode == "hook") s.onWayOut = [](tavrin::Session&, const tavrin::WayOut&) { throw 42; };
    tavrin::printLine(s, "Nothing went wrong.");
  });
}
