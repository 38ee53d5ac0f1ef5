#pragma once
// parwick-admin's subcommands. Each takes the words after its name and returns the exit code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parwick::admin {

using Args = std::vector<std::string>;

int sampleCommand(const Args& args);
int playersCommand(const Args& args);
int newPeriodCommand(const Args& args);
int checkCommand(const Args& args);

// A subcommand's words: --help anywhere asks for help.
bool wantsHelp(const Args& args);
// --help prints help to standard output (exit 0); a count of words other than `words`
// prints it to standard error (exit 2); otherwise nothing, and the command goes on.
std::optional<int> helpOrUsage(const Args& args, const char* help, std::size_t words);
// A JSON string of CP437 text without its trailing blanks: bytes above 127 as \u0080-\u00ff.
std::string jsonString(std::string_view text);
// "parwick-admin: " + message on standard error; returns 1.
int fail(const std::string& message);

}  // namespace parwick::admin
