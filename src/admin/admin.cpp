// What every subcommand of either tool shares: the voice its messages are said in, usage
// errors, printable names, counted plurals.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "tavrin/text.h"

namespace parwick::admin {

Voice& voice() {
  static Voice v;
  return v;
}

bool wantsHelp(const Args& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

std::optional<int> helpOrUsage(std::string_view command, const Args& args, const char* help,
                               std::size_t words) {
  if (wantsHelp(args)) {
    const char* own = voice().helpOf ? voice().helpOf(command) : nullptr;
    std::fputs(own ? own : help, stdout);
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
  std::fprintf(stderr, "%.*s %.*s: %s\n", static_cast<int>(voice().name.size()), voice().name.data(),
               static_cast<int>(command.size()), command.data(), message.c_str());
}

int usageError(std::string_view command, const std::string& message, const char* help) {
  warn(command, message);
  const char* own = voice().helpOf ? voice().helpOf(command) : nullptr;
  const std::string_view text = own ? own : help;
  const std::size_t end = text.find("\n\n");
  const std::string_view usage = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
  std::fprintf(stderr, "%.*sTry '%.*s %.*s --help' for more.\n", static_cast<int>(usage.size()), usage.data(),
               static_cast<int>(voice().name.size()), voice().name.data(), static_cast<int>(command.size()),
               command.data());
  return 2;
}

void doorFromHere(Args& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--door" && args[i + 1].find('/') != std::string::npos && args[i + 1][0] != '/') {
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(args[i + 1], ec);
      if (!ec) args[i + 1] = absolute.lexically_normal().string();
    }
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
