#pragma once
// parwick-admin (or tavrin-admin) run as a sysop's script runs it: standard input /dev/null, standard
// output and standard error read apart.
#include <functional>
#include <string>
#include <vector>

namespace tavrin::test {

struct AdminResult {
  int code = -1;  // the exit code; -1 when a signal ended it
  int signal = 0;
  std::string out, err;
};

struct AdminOptions {
  // Run in the child just before the exec (limits, another user id).
  std::function<void()> beforeStart;
  // Standard output goes to /dev/null instead of `out` (a listing too big to keep).
  bool discardOutput = false;
  std::vector<std::string> env;  // "NAME=value" set over the inherited environment
  std::vector<std::string> unsetEnv;
  // The tool to run: parwick-admin unless given (TAVRIN_ADMIN_BINARY for the kit's own).
  std::string program;
};

AdminResult runAdmin(const std::vector<std::string>& args, const AdminOptions& options = {});

}  // namespace tavrin::test
