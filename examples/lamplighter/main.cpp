// The Lamplighter's program: the kit runs the door, the lane is its visit.
#include <tavrin/tavrin.h>

#include "lane.h"

int main(int argc, char** argv) { return tavrin::runDoor(argc, argv, lamplighter::identity, lamplighter::lane); }
