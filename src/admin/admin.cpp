// What every subcommand of either tool shares: the voice its messages are said in, usage
// errors, printable names, counted plurals.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "admin/watch.h"
#include "platform/process.h"
#include "tavrin/text.h"

namespace parwick::admin {

// The one Voice is made on the first call and handed out by reference, so what a front end sets
// here is what later messages use. Its name is a view: the text behind it must outlive them.
Voice& voice() {
  static Voice v;
  return v;
}

bool wantsHelp(const Args& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// An empty result tells the command to go on; a number is its exit code. Help is looked for first,
// so --help wins even beside an unknown option or a wrong count of words.
std::optional<int> helpOrUsage(std::string_view command, const Args& args, const char* help,
                               std::size_t words) {
  if (wantsHelp(args)) {
    const char* own = voice().helpOf ? voice().helpOf(command) : nullptr;
    std::fputs(own ? own : help, stdout);
    return 0;
  }
  // A lone "-" is one character long and passes as a plain word; "-x" is refused.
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
  // The views need not end in a zero byte, so each is printed by its length, which printf takes as
  // an int.
  std::fprintf(stderr, "%.*s %.*s: %s\n", static_cast<int>(voice().name.size()), voice().name.data(),
               static_cast<int>(command.size()), command.data(), message.c_str());
}

int usageError(std::string_view command, const std::string& message, const char* help) {
  warn(command, message);
  const char* own = voice().helpOf ? voice().helpOf(command) : nullptr;
  const std::string_view text = own ? own : help;
  const std::size_t end = text.find("\n\n");
  // Keeps the first of the two newlines, so "Try" starts on its own line: in "Usage: x\n\nMore"
  // end is 8 and 9 bytes are printed. Help with no empty line is printed whole.
  const std::string_view usage = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
  std::fprintf(stderr, "%.*sTry '%.*s %.*s --help' for more.\n", static_cast<int>(usage.size()), usage.data(),
               static_cast<int>(voice().name.size()), voice().name.data(), static_cast<int>(command.size()),
               command.data());
  return 2;
}

void doorFromHere(Args& args) {
  // Comparing i + 1 keeps a last --door with no value, and an empty list, from being read past the
  // end.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--door" && args[i + 1].find('/') != std::string::npos && args[i + 1][0] != '/') {
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(args[i + 1], ec);
      // When the current directory cannot be had, the word stays as typed. Otherwise "../bin/door"
      // typed in /home/x becomes /home/bin/door, folded as text without following links.
      if (!ec) args[i + 1] = absolute.lexically_normal().string();
    }
}

namespace {

void usage(std::FILE* to, std::span<const Command> commands, std::string_view about) {
  const std::string_view name = voice().name;
  std::fprintf(to, "Usage: %.*s COMMAND [ARGS]\n\n%.*sCommands:\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(about.size()), about.data());
  for (const auto& c : commands)
    std::fprintf(to, "  %-12.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.summary.size()), c.summary.data());
  std::fprintf(to, "\n'%.*s COMMAND --help' tells more about each.\n", static_cast<int>(name.size()), name.data());
}

bool has(const Args& args, std::string_view option) {
  for (const auto& a : args)
    if (a == option) return true;
  return false;
}

}  // namespace

int runTool(int argc, char** argv, std::span<const Command> commands, std::string_view about) {
  // What sample lays out and varn writes is never another user's to write.
  tavrin::keepOthersFromWriting();
  if (argc < 2) {
    usage(stderr, commands, about);
    return 2;
  }
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout, commands, about);
    return 0;
  }
  Args args(argv + 2, argv + argc);
  for (const auto& c : commands) {
    if (c.name != name) continue;
    // Asked before the required option is checked, so help needs no other word. Without a help
    // text in the table, --help stays in args for later steps.
    if (c.help && wantsHelp(args)) {
      std::fputs(c.help, stdout);
      return 0;
    }
    if (!c.required.empty() && !has(args, c.required)) return usageError(c.name, c.requiredWhy, c.help);
    // watch takes the terminal and its own argument vector.
    if (!c.run) return runWatch(argc - 1, argv + 1);
    if (c.name == "varn") doorFromHere(args);
    return c.run(args);
  }
  std::fprintf(stderr, "%.*s: unknown command '%s'\n\n", static_cast<int>(voice().name.size()), voice().name.data(),
               argv[1]);
  usage(stderr, commands, about);
  return 2;
}

std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Unsigned, so that byte 0xC3 prints as c3 and not as a sign-extended negative number.
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = tavrin::utf8LetterLength(text, i);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // Backslash, x, two digits and the closing zero fill the five bytes. Only one byte is
      // consumed, so C3 41 gives "\xc3A" and the letter survives.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
      ++i;
    }
  }
  return out;
}

// Zero and negative counts take the plural: "0 bytes".
std::string counted(long long n, std::string_view singular, std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

}  // namespace parwick::admin
