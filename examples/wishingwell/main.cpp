// The Wishing Well's program: the kit runs the door, the well is its visit.
#include <tavrin/tavrin.h>

#include "well.h"

int main(int argc, char** argv) { return tavrin::runDoor(argc, argv, wishingwell::identity, wishingwell::well); }
