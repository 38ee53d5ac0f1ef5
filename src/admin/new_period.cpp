// parwick-admin new-period DOORDIR: empties the visit file, so that every caller may kiss
// the stone again. Meant for the host's daily maintenance.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "admin/admin.h"
#include "game/parwick.h"
#include "kit/files/config.h"
#include "kit/files/writeback_journal.h"
#include "tavrin/errors.h"
#include "tavrin/text.h"
#include "platform/admin_files.h"
#include "platform/files.h"

namespace parwick::admin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommand = "new-period";
constexpr const char* kHelp =
    "Usage: parwick-admin new-period [--visit-file NAME] DOORDIR\n"
    "\n"
    "Lets every caller kiss the stone again: clears the visit file parwick.dat of\n"
    "the door's directory DOORDIR, in every spelling of its name the door could\n"
    "read (parwick.dat, PARWICK.DAT, ...). A visit file of its own is removed. One\n"
    "the directory shares with other door directories, through a hard link or a\n"
    "symbolic link, is emptied in place, so every directory that shares it begins\n"
    "the new period; it must hold nothing but visit entries (numbers, one a line).\n"
    "Each file removed or emptied is named. It also finishes or undoes, and names,\n"
    "the write-back of a door killed on its way out (its node's JOURNAL.<node>), so\n"
    "PLAYER.DAT and INFO.<node> hold the same visit, and removes, and names, the\n"
    "drop file temporaries INFO$$$$.<node>.<suffix> such a door left in the host\n"
    "directory (line 1 of TAVRIN.DAT); a live door, on this machine or another,\n"
    "holds a lock on its own, which is left alone. Run it from the host's daily\n"
    "maintenance, while no node is in the door.\n"
    "\n"
    "  --visit-file NAME  another door on the tavrin kit, whose own visit file in\n"
    "                     DOORDIR is NAME: that file is cleared the same way, and one\n"
    "                     shared through a link is emptied whatever it holds\n";

bool isVisitFileName(std::string_view name, std::string_view visitName) {
  return tavrin::upperAscii(name) == tavrin::upperAscii(visitName);
}

// Ignores case as well, so --visit-file PARWICK.DAT still gets the contents check and the messages
// of the default file.
bool isParwicks(std::string_view visitName) { return isVisitFileName(visitName, parwick::kVisitFileName); }

// The visit file holds signed numbers, one a line: nothing else is emptied through a link.
// NUL bytes after the last line are an entry torn by a power cut, counted in `torn`.
std::function<bool(std::string_view)> onlyVisitEntries(std::uint64_t& torn) {
  torn = 0;
  return [&torn](std::string_view piece) {
    for (char c : piece) {
      if (c == '\0') ++torn;
      else if (torn > 0 || std::string_view("0123456789-+ \t\r\n").find(c) == std::string_view::npos) return false;
    }
    return true;
  };
}

// Another door's file is its own: what it holds is not judged.
bool anyContents(std::string_view) { return true; }

// One spelling of the visit file: removed, emptied, or why not. False on a failure.
bool clear(const fs::path& path, bool parwicks) {
  const std::string shown = printable(path.string());
  auto problem = [](const std::string& message) {
    warn(kCommand, message);
    return false;
  };
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec) return problem("cannot look at " + shown + ": " + ec.message());
  const bool link = fs::is_symlink(own);
  if (!link && !fs::is_regular_file(own)) return problem(shown + " is not a plain file; it was left alone");
  if (!link && fs::hard_link_count(path, ec) == 1) {
    if (!fs::remove(path, ec) || ec) return problem("cannot remove " + shown + ": " + ec.message());
    std::printf("Removed %s.\n", shown.c_str());
    return true;
  }
  if (link && !fs::exists(fs::status(path, ec))) {
    std::printf("%s is a link to a file that does not exist: nothing to clear.\n", shown.c_str());
    return true;
  }
  try {
    std::uint64_t torn = 0;
    const tavrin::EmptiedFile done =
        tavrin::emptyInPlace(path.string(), parwicks ? onlyVisitEntries(torn) : std::function<bool(std::string_view)>(anyContents));
    if (done.emptied && torn > 0)
      std::printf("%s ended in %s after its last entry, an entry a power cut tore; emptied with the rest.\n",
                  shown.c_str(), counted(static_cast<long long>(torn), "NUL byte", "NUL bytes").c_str());
    if (!done.refused.empty()) return problem(printable(done.refused) + "; it was left alone");
    if (!done.regular) return problem(shown + " leads to no plain file; it was left alone");
    if (!done.emptied) return problem(shown + " holds more than visit entries; it was left alone");
    const std::string shared =
        link ? "a link to " + printable(fs::canonical(path, ec).string())
             : "one file under " + counted(static_cast<long long>(done.links), "name", "names");
    std::printf("Emptied %s in place (%s).\n", shown.c_str(), shared.c_str());
  } catch (const std::system_error& e) {
    return problem("cannot empty " + shown + ": " + e.code().message());
  }
  return true;
}

// The host directory line 1 of the door's TAVRIN.DAT names, as the door would use it from
// DOORDIR; empty when there is no such file to read.
std::string hostDirectoryOf(const fs::path& doorDir) {
  try {
    tavrin::File config = tavrin::File::open((doorDir / "TAVRIN.DAT").string(), tavrin::OpenKind::Input);
    std::string line;
    if (!config.readLine(line)) return "";
    std::string dir(tavrin::trimRight(tavrin::directoryField(line)));
    dir = tavrin::nativePath(dir);
    // Must come before front(), which needs a non-empty string.
    if (dir.empty()) return "";
    // A relative host path is the door's start directory's: unknown here, so DOORDIR's.
    if (dir.front() != '/') dir = (doorDir / dir).string();
    return dir;
  } catch (const tavrin::KitError&) {
    return "";
  }
}

// Write-backs that a door killed on its way out left in its node's journal: each brought
// to an end, both files to one visit. False on a failure.
bool recoverJournals(const fs::path& doorDir) {
  bool ok = true;
  std::error_code ec;
  std::vector<std::pair<std::string, int>> journals;
  for (fs::directory_iterator it(doorDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string prefix = "JOURNAL.";
    if (name.size() <= prefix.size() || tavrin::upperAscii(name.substr(0, prefix.size())) != prefix) continue;
    const std::string node = name.substr(prefix.size());
    if (node.size() > 5 || node.find_first_not_of("0123456789") != std::string::npos) continue;
    journals.emplace_back(it->path().string(), std::stoi(node));
  }
  std::sort(journals.begin(), journals.end());
  for (const auto& [path, node] : journals) {
    try {
      const tavrin::Recovery r = tavrin::recoverJournalAt(path, node, 500);
      if (r.outcome == tavrin::Recovery::Outcome::InUse) {
        std::printf("Left %s alone: the door of node %d is writing back now.\n", printable(path).c_str(), node);
        continue;
      }
      for (std::string line : tavrin::recoveryNotices(r)) {
        if (!line.empty()) line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        std::printf("%s.\n", printable(line).c_str());
      }
    } catch (const tavrin::KitError& e) {
      warn(kCommand, "cannot finish the interrupted write-back in " + printable(path) + ": error #" + std::to_string(e.number));
      ok = false;
    }
  }
  return ok;
}

// Temporaries of drop-file rewrites that never finished. A live door, on this machine or
// another, holds a lock on its own; only one whose lock can be taken is removed. False on a
// failure.
bool removeLeftTemporaries(const fs::path& doorDir) {
  const std::string host = hostDirectoryOf(doorDir);
  if (host.empty()) return true;
  bool ok = true;
  for (const tavrin::DropTemporary& t : tavrin::dropTemporariesIn(host)) {
    const std::string shown = printable(t.path);
    try {
      switch (tavrin::removeUnlessInUse(t.path)) {
        case tavrin::Leftover::InUse:
          std::printf("Left %s alone: the door of node %d that writes it is running.\n", shown.c_str(), t.node);
          break;
        case tavrin::Leftover::Removed:
          std::printf("Removed %s, left by a door of node %d that ended before its write-back finished.\n",
                      shown.c_str(), t.node);
          break;
        case tavrin::Leftover::Gone:  // its door renamed or removed it meanwhile
          break;
      }
    } catch (const tavrin::KitError& e) {
      warn(kCommand, "cannot remove " + shown + ": error #" + std::to_string(e.number));
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int newPeriodCommand(const Args& given) {
  std::string visitName(parwick::kVisitFileName);
  Args args;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--visit-file" && !wantsHelp(given)) {
      if (i + 1 >= given.size() || given[i + 1].empty() || given[i + 1].find('/') != std::string::npos)
        return usageError(kCommand, "--visit-file needs a file name in DOORDIR", kHelp);
      visitName = given[++i];
    } else {
      args.push_back(given[i]);
    }
  }
  if (auto code = helpOrUsage(kCommand, args, kHelp, 1)) return *code;
  const bool parwicks = isParwicks(visitName);
  const fs::path dir = args[0];
  const std::string shown = printable(args[0]);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(kCommand, "there is no directory " + shown);
  std::vector<fs::path> visitFiles;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (isVisitFileName(it->path().filename().string(), visitName)) visitFiles.push_back(it->path());
  if (ec) return fail(kCommand, "cannot list " + shown + ": " + ec.message());
  const bool journalsDone = recoverJournals(dir);
  const bool temporariesGone = removeLeftTemporaries(dir) && journalsDone;
  if (visitFiles.empty()) {
    if (parwicks)
      std::printf("No visit file in %s: every caller may kiss the stone already.\n", shown.c_str());
    else
      std::printf("No %s in %s: nothing to clear.\n", printable(visitName).c_str(), shown.c_str());
    return temporariesGone ? 0 : 1;
  }
  std::sort(visitFiles.begin(), visitFiles.end());
  bool cleared = true;
  for (const auto& path : visitFiles) cleared = clear(path, parwicks) && cleared;
  if (!cleared || !temporariesGone) return 1;
  if (parwicks)
    std::printf("A new period begins: every caller may kiss the stone again.\n");
  else
    std::printf("A new period begins: %s is cleared.\n", printable(visitName).c_str());
  return 0;
}

}  // namespace parwick::admin
