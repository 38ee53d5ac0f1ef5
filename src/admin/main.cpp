// parwick-admin: the sysop's tool for The Parwick Stone.
#include <cstdio>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "admin/watch.h"
#include "platform/process.h"

namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(const parwick::admin::Args&);
};

constexpr Command kCommands[] = {
    {"sample", "lay out a host and a door directory with a few players", parwick::admin::sampleCommand},
    {"players", "list the records of a VARN player file", parwick::admin::playersCommand},
    {"new-period", "let every caller kiss the stone again", parwick::admin::newPeriodCommand},
    {"watch", "show a running node's screen and pass the SysOp keys", nullptr},
    {"check", "tell what a visit on a node would meet, before a caller does", parwick::admin::checkCommand},
    {"varn", "stand in for VARN: write a node's drop file for a caller and run the door", parwick::admin::varnCommand},
};

void usage(std::FILE* to) {
  std::fputs("Usage: parwick-admin COMMAND [ARGS]\n\nCommands:\n", to);
  for (const auto& c : kCommands)
    std::fprintf(to, "  %-12.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
  std::fputs("\n'parwick-admin COMMAND --help' tells more about each.\n", to);
}

}  // namespace

int main(int argc, char** argv) {
  // What sample lays out and varn writes is never another user's to write.
  tavrin::keepOthersFromWriting();
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout);
    return 0;
  }
  // watch takes the terminal and its own argument vector.
  if (name == "watch") return parwick::admin::runWatch(argc - 1, argv + 1);
  parwick::admin::Args args(argv + 2, argv + argc);
  if (name == "varn") parwick::admin::doorFromHere(args);
  for (const auto& c : kCommands)
    if (c.name == name) return c.run(args);
  std::fprintf(stderr, "parwick-admin: unknown command '%s'\n\n", argv[1]);
  usage(stderr);
  return 2;
}
