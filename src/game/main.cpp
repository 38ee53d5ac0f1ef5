// parwick: The Parwick Stone, an in-game module of VARN.
#include "game/parwick.h"
#include "tavrin/door.h"

int main(int argc, char** argv) { return tavrin::runDoor(argc, argv, parwick::identity(), parwick::visit); }
