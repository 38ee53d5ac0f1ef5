// The Copper Fountain's program: the kit runs the door, the fountain is its visit.
#include <tavrin/tavrin.h>

#include "fountain.h"

int main(int argc, char** argv) { return tavrin::runDoor(argc, argv, fountain::identity, fountain::visit); }
