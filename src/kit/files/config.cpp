/*
 * Loads the door's start-up settings from two line-based text files into the session.
 * readKitConfig has to run first, because it fills the hostPath from which readNodeFile builds its
 * own file name. A missing file ends the door with a message; one that runs short raises an error
 * in the first reader and just ends the loop in the second.
 */
#include "kit/files/config.h"

#include <string>

#include "tavrin/shared_files.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

constexpr int kConfigFile = 1;

std::string nextLine(File& file) {
  std::string line;
  if (!file.readLine(line)) throw KitError{err::kInputPastEnd};
  return line;
}

}  // namespace

// No upper-casing: Linux names keep their case.
std::string directoryField(std::string_view line) {
  std::string field = fixedWidth(line, 31);
  std::string_view used = trimRight(field);
  if (!used.empty() && (used.back() == '/' || used.back() == '\\')) return field;
  // "/srv/host" becomes "/srv/host/", so a file name can be appended directly once the field's
  // padding is trimmed.
  return fixedWidth(std::string(trimBlanks(field)) + "/", 31);
}

void readKitConfig(Session& s, std::string_view path) {
  if (!fileExists(path))
    terminateWithMessage(s, 0, "Configfile NOT FOUND or INVALID CommandLine Parameter!!!, Terminating...");
  underKitTrap(s, [&] {
    // The file stays open as number 1; the game closes it after start-up.
    openWithRetry(s, path, kConfigFile, OpenKind::Input);
    File& file = s.files[kConfigFile];
    s.hostPath = directoryField(nextLine(file));
    s.kitDataPath = directoryField(nextLine(file));
    constexpr std::size_t widths[] = {30, 15, 15, 30};
    for (std::size_t i = 0; i < s.configTexts.size(); ++i)
      s.configTexts[i] = fixedWidth(nextLine(file), widths[i]);
  });
  // Finding PLAYER.DAT shows that the first line really names a host directory; configLoaded is
  // set after this check.
  if (!fileExists(std::string(trimRight(s.hostPath)) + "PLAYER.DAT"))
    terminateWithMessage(s, 0, "Invalid configuration file!!!, Terminating...");
  s.configLoaded = 1;
}

void readNodeFile(Session& s) {
  const std::string path =
      std::string(trimRight(s.hostPath)) + "NODE" + std::to_string(s.nodeNumber) + ".DAT";
  if (!fileExists(path)) terminateWithMessage(s, 0, path + " NOT FOUND!!!, Terminating...");
  underKitTrap(s, [&] {
    const int number = s.files.freeFile();
    openWithRetry(s, path, number, OpenKind::Input);
    File& file = s.files[number];
    std::string line;
    while (file.readLine(line)) {
      if (line.compare(0, 4, "PORT") != 0) continue;
      // A line that matched PORT has at least four characters, so back() has one to read. "PORT 3"
      // gives 3; a line ending in a non-digit gives 0.
      char last = line.back();
      s.commIrq = static_cast<std::int16_t>(last >= '0' && last <= '9' ? last - '0' : 0);
    }
    s.files.close(number);
  });
}

}  // namespace tavrin
