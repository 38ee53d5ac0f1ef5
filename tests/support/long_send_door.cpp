// A door of the kit's that sends one long file: LONG.BBS in its directory, shown whole
// without pauses, then "Press a key". For the sysop's screen during a long send.
#include <tavrin/tavrin.h>

int main(int argc, char** argv) {
  tavrin::DoorIdentity identity;
  identity.name = "Long Send";
  identity.programName = "long-send";
  return tavrin::runDoor(argc, argv, identity, [](tavrin::Session& s) {
    tavrin::displayFile(s, s.doorPath + "/LONG.BBS", true, false);
    tavrin::pressAKey(s);
  });
}
