// parwick-admin new-period DOORDIR: removes the visit file, so that every caller may kiss
// the stone again. Meant for the host's daily maintenance.
#include <cstdio>
#include <filesystem>
#include <string>

#include "admin/admin.h"
#include "kit/session/errors.h"
#include "platform/files.h"

namespace parwick::admin {

namespace {
constexpr const char* kHelp =
    "usage: parwick-admin new-period DOORDIR\n"
    "\n"
    "Removes the visit file parwick.dat (any case of the name) from the door's\n"
    "directory DOORDIR, so that every caller may kiss the stone again. Run it from\n"
    "the host's daily maintenance, while no node is in the door.\n";
}

int newPeriodCommand(const Args& args) {
  if (auto code = helpOrUsage(args, kHelp, 1)) return *code;
  std::error_code ec;
  if (!std::filesystem::is_directory(args[0], ec)) return fail("new-period: no directory " + args[0]);
  const std::string visitFile = tavrin::resolvePath(args[0] + "/parwick.dat");
  if (!tavrin::fileExists(visitFile)) {
    std::printf("No visit file in %s: every caller may kiss the stone already.\n", args[0].c_str());
    return 0;
  }
  try {
    tavrin::removeFile(visitFile);
  } catch (const tavrin::KitError& e) {
    return fail("new-period: cannot remove " + visitFile + " (error " + std::to_string(e.number) + ")");
  }
  std::printf("Removed %s: a new period begins.\n", visitFile.c_str());
  return 0;
}

}  // namespace parwick::admin
