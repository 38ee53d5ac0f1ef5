#pragma once
// The sysop's subcommands, shared by two front ends: parwick-admin (The Parwick Stone's tool,
// whose door and visit file are the defaults) and tavrin-admin (the kit's, for any door, with
// no defaults of a door's own). Each takes the words after its name and returns the exit
// code: 0 done, 1 failed, 2 a usage error. Everything a subcommand says on standard error
// starts with "TOOL COMMAND: ".
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parwick::admin {

using Args = std::vector<std::string>;

// Which tool speaks, set by its front end before any subcommand runs.
struct Voice {
  std::string_view name = "parwick-admin";
  // The kit's own tool: no door, visit file or game text is taken for granted.
  bool kit = false;
  // The tool's own help of a command, or nullptr for the command's.
  const char* (*helpOf)(std::string_view command) = nullptr;
};
Voice& voice();

// A subcommand as a front end lists it.
struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(const Args&);  // nullptr for watch, which takes the terminal and its own words
  const char* help = nullptr;       // the tool's own help of it, or nullptr for the command's
  std::string_view required = {};   // an option the tool cannot do without, or ""
  const char* requiredWhy = nullptr;
};
// A front end's main, in voice().name: COMMAND [ARGS] run as one of commands. `about` goes
// between the usage line and the list of commands ("" or a paragraph with its empty line).
int runTool(int argc, char** argv, std::span<const Command> commands, std::string_view about);

int sampleCommand(const Args& args);
int playersCommand(const Args& args);
int newPeriodCommand(const Args& args);
int checkCommand(const Args& args);
int varnCommand(const Args& args);

// A subcommand's words: --help anywhere asks for help.
bool wantsHelp(const Args& args);
// --help prints help to standard output (exit 0); a count of words other than `words`, or
// an option, is a usage error (exit 2); otherwise nothing, and the command goes on.
std::optional<int> helpOrUsage(std::string_view command, const Args& args, const char* help,
                               std::size_t words);
// "TOOL COMMAND: message" on standard error; returns 1.
int fail(std::string_view command, const std::string& message);
void warn(std::string_view command, const std::string& message);
// The message, the usage lines of help (up to its first empty line) and a pointer to
// --help, on standard error; returns 2.
int usageError(std::string_view command, const std::string& message, const char* help);
// A --door PROGRAM given as a relative path names it from the current directory, also for a
// command that runs it from another.
void doorFromHere(Args& args);
// A name from outside (a path, a link's target) as it may be shown on a terminal: printable
// ASCII and UTF-8 letters as they are, every other byte as \xNN.
std::string printable(std::string_view text);

// Why `/CP<doorDir> /N<node>` would not reach the door as that directory and node (a word of
// the path that the door reads as a switch), or "".
std::string doorCommandLineProblem(const std::string& doorDir, int node);
// A JSON string of CP437 text without its trailing blanks: each byte its CP437 glyph,
// written as a \u escape above 127, so the text is plain ASCII.
std::string jsonString(std::string_view text);
// "1 byte", "2 bytes": n and the word, in the singular only for one.
std::string counted(long long n, std::string_view singular, std::string_view plural);

}  // namespace parwick::admin
