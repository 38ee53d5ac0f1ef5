// parwick-admin: the sysop's tool for The Parwick Stone.
#include "admin/admin.h"

namespace {

using parwick::admin::Command;

// The null run of watch keeps it in the usage list only: main must return for that name before it
// searches the table, or it would call through a null pointer.
constexpr Command kCommands[] = {
    {"sample", "lay out a host and a door directory with a few players", parwick::admin::sampleCommand},
    {"players", "list the records of a VARN player file", parwick::admin::playersCommand},
    {"new-period", "let every caller kiss the stone again", parwick::admin::newPeriodCommand},
    {"watch", "show a running node's screen and pass the SysOp keys", nullptr},
    {"check", "tell what a visit on a node would meet, before a caller does", parwick::admin::checkCommand},
    {"varn", "stand in for VARN: write a node's drop file for a caller and run the door", parwick::admin::varnCommand},
};

}  // namespace

int main(int argc, char** argv) { return parwick::admin::runTool(argc, argv, kCommands, ""); }
