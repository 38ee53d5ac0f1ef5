// parwick-admin: the sysop's tool for The Parwick Stone.
#include <cstdio>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "admin/watch.h"
#include "platform/process.h"
#include "tavrin/text.h"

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

namespace parwick::admin {

bool wantsHelp(const Args& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

std::optional<int> helpOrUsage(std::string_view command, const Args& args, const char* help,
                               std::size_t words) {
  if (wantsHelp(args)) {
    std::fputs(help, stdout);
    return 0;
  }
  for (const auto& a : args)
    if (a.size() > 1 && a[0] == '-') return usageError(command, "unknown option " + a, help);
  if (args.size() < words) return usageError(command, "too few arguments", help);
  if (args.size() > words) return usageError(command, "too many arguments", help);
  return std::nullopt;
}

int fail(std::string_view command, const std::string& message) {
  warn(command, message);
  return 1;
}

void warn(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "parwick-admin %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               message.c_str());
}

int usageError(std::string_view command, const std::string& message, const char* help) {
  warn(command, message);
  const std::string_view text = help;
  const std::size_t end = text.find("\n\n");
  const std::string_view usage = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
  std::fprintf(stderr, "%.*sTry 'parwick-admin %.*s --help' for more.\n", static_cast<int>(usage.size()),
               usage.data(), static_cast<int>(command.size()), command.data());
  return 2;
}

std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = tavrin::utf8LetterLength(text, i);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
      ++i;
    }
  }
  return out;
}

std::string counted(long long n, std::string_view singular, std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

}  // namespace parwick::admin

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
  for (const auto& c : kCommands)
    if (c.name == name) return c.run(args);
  std::fprintf(stderr, "parwick-admin: unknown command '%s'\n\n", argv[1]);
  usage(stderr);
  return 2;
}
