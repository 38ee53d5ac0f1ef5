// parwick: The Parwick Stone, an in-game module of VARN.
// Beside it, and the kit's public face only: the game has no path into the kit's sources.
#include "parwick.h"
#include "tavrin/door.h"

int main(int argc, char** argv) { return tavrin::runDoor(argc, argv, parwick::identity(), parwick::visit); }
