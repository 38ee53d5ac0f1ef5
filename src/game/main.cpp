// parwick: The Parwick Stone, an in-game module of VARN.
#include "game/parwick.h"
#include "kit/session/session.h"
#include "kit/session/startup.h"
#include "platform/clock.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  tavrin::SystemClock clock;
  tavrin::HeadlessConsole console;
  tavrin::Session session(clock, console);
  return parwick::runDoor(session, tavrin::commandTail(argc, argv));
}
