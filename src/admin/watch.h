#pragma once
// parwick-admin watch DOORDIR NODE: shows a door running headless on a node and passes the
// sysop's keys to it as local keys.

namespace parwick::admin {

// argv[0] is "watch". Returns the process exit code: 0 after a detach or when the door
// ended, 1 when there is nothing to watch or the door said no, 2 for a usage error.
int runWatch(int argc, char** argv);

}  // namespace parwick::admin
