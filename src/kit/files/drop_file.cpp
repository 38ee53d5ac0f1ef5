#include "kit/files/drop_file.h"
#include "platform/files.h"

#include <array>
#include <string>

#include "tavrin/shared_files.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

constexpr std::size_t kDropLines = 14;
using DropLines = std::array<std::string, kDropLines>;

std::string hostFile(const Session& s, std::string_view name) {
  return std::string(trimRight(s.hostPath)) + std::string(name) + std::to_string(s.nodeNumber);
}

// The first fourteen lines; a shorter file is input past its end.
DropLines readDropLines(Session& s) {
  const int number = s.files.freeFile();
  openWithRetry(s, trimRight(s.dropFilePath), number, OpenKind::Input);
  DropLines lines;
  for (auto& line : lines)
    if (!s.files[number].readLine(line)) throw KitError{err::kInputPastEnd};
  s.files.close(number);
  return lines;
}

std::int16_t flag(bool on) { return on ? 1 : 0; }

DropLineChoice lineChoice(const DropLines& line) {
  return {roundToInt16(readNumber(line[8])), flag(containsIgnoringCase(line[11], "FOSSIL"))};
}

void takeDropLines(Session& s, const DropLines& line) {
  // The record number is the rounded index plus one, and only that sum must fit 16 bits.
  const std::int64_t record = std::int64_t{roundToInt32(readNumber(line[0]))} + 1;
  if (record < -32768 || record > 32767) throw KitError{err::kOverflow};
  s.playerRecordNumber = static_cast<std::int16_t>(record);
  s.ansiMode = flag(readNumber(line[1]) > 2);
  s.ripMode = flag(containsIgnoringCase(line[2], "YES"));
  s.fairyFlag = flag(containsIgnoringCase(line[3], "YES"));
  s.timeLeft = roundToInt16(readNumber(line[4]));
  s.dropPlayerName = fixedWidth(line[5], 30);
  s.dropText7 = fixedWidth(line[6], 30);
  s.dropText8 = fixedWidth(line[7], 30);
  const DropLineChoice choice = lineChoice(line);
  s.commPort = choice.commPort;
  s.commBaud = roundToInt32(readNumber(line[9]));
  s.commBaudOverride = roundToInt32(readNumber(line[10]));
  s.fossilMode = choice.fossilMode;
}

// The new text is complete and on disk in a temporary file of this process's own before
// it replaces INFO.n in one rename, so the host finds the old drop file or the new one,
// never a part, also while another door on the node rewrites it; a rewrite that fails
// takes its temporary file with it. A drop file that is a symbolic link (a link farm kept
// to fit the host path) stays one: the file it names is replaced, in its own directory,
// and keeps its mode, owner and group.
void replaceDropFile(Session& s, const DropLines& lines) {
  std::string text;
  for (std::size_t i = 0; i < kDropLines; ++i) {
    if (i == 3) text += s.fairyFlag == 1 ? "FAIRY YES" : "FAIRY NO";
    else if (i == 4) text += std::to_string(s.timeLeft);
    else text += lines[i];
    text += "\r\n";
  }
  const std::string target = followLinks(resolvePath(trimRight(s.dropFilePath)));
  const std::string temporary =
      ownTemporaryName(directoryPart(target) + "INFO$$$$." + std::to_string(s.nodeNumber));
  const int number = s.files.freeFile();
  openWithRetry(s, temporary, number, OpenKind::Output);
  const std::string created = s.files[number].path();
  try {
    File& file = s.files[number];
    file.takeModeAndOwnerOf(target);
    file.write(text);
    file.sync();
    s.files.close(number);
    renameFile(created, target);
    syncDirectoryOf(target);
  } catch (const KitError&) {
    s.files.close(number);
    try {
      removeFile(created);
    } catch (const KitError&) {
    }
    throw;
  }
}

}  // namespace

std::optional<DropLineChoice> peekDropLineChoice(std::string_view path) {
  try {
    File file = File::open(path, OpenKind::Input);
    DropLines lines;
    for (auto& line : lines)
      if (!file.readLine(line)) return std::nullopt;
    return lineChoice(lines);
  } catch (const KitError&) {
    return std::nullopt;
  }
}

void dropFileIo(Session& s, std::int16_t mode) {
  if (mode != 0 && mode != 1) return;
  s.dropFilePath = hostFile(s, "INFO.");
  const std::string path(trimRight(s.dropFilePath));
  if (!fileExists(path)) terminateWithMessage(s, 0, path + " NOT FOUND!!!, Terminating...");
  underKitTrap(s, [&] {
    DropLines lines = readDropLines(s);
    if (mode == 0) takeDropLines(s, lines);
    else replaceDropFile(s, lines);
  });
}

}  // namespace tavrin
