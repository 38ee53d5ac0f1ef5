#include "kit/files/drop_file.h"
#include "kit/session/exit_room.h"
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "tavrin/shared_files.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"
#include "platform/files.h"

namespace tavrin {

// The host reads the minutes left as at most three digits; F1 stops there too.
constexpr int kMostMinutesWritten = 999;

namespace {

constexpr std::size_t kDropLines = 14;
using DropLines = std::array<std::string, kDropLines>;

std::string hostFile(const Session& s, std::string_view name) {
  return std::string(trimRight(s.hostPath)) + std::string(name) + std::to_string(s.nodeNumber);
}

std::int16_t flag(bool on) { return on ? 1 : 0; }

DropLineChoice lineChoice(const DropLines& line) {
  return {roundToInt16(readNumber(line[8])), flag(containsIgnoringCase(line[11], "FOSSIL"))};
}

bool overflows16(const std::string& t) {
  try {
    (void)roundToInt16(readNumber(t));
    return false;
  } catch (const KitError&) {
    return true;
  }
}

bool overflows32(const std::string& t) {
  try {
    (void)roundToInt32(readNumber(t));
    return false;
  } catch (const KitError&) {
    return true;
  }
}

// The numbers of INFO.n in the order the door reads them, each with the range its field
// holds: the first that does not fit, or {0, ""}. The door and `check` both go by it.
std::pair<int, std::string> overflowIn(const DropLines& line) {
  static const std::string kIndex = "a player index from -32769 to 32766 (the record number is the index plus one)";
  if (overflows32(line[0])) return {1, kIndex};
  // The record number is the rounded index plus one, and only that sum must fit 16 bits.
  const std::int64_t record = std::int64_t{roundToInt32(readNumber(line[0]))} + 1;
  if (record < -32768 || record > 32767) return {1, kIndex};
  if (overflows16(line[4])) return {5, "minutes left from -32768 to 32767"};
  if (overflows16(line[8])) return {9, "a comm port from -32768 to 32767"};
  if (overflows32(line[9])) return {10, "a speed from -2147483648 to 2147483647"};
  if (overflows32(line[10])) return {11, "a speed from -2147483648 to 2147483647"};
  return {0, ""};
}

void takeDropLines(Session& s, const DropLines& line) {
  if (overflowIn(line).first != 0) throw KitError{err::kOverflow};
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
  const std::string name(trimBlanks(line[5]));
  s.caller = CallerDetails{.kind = DropKind::Info,
                           .realName = name,
                           .handle = name,
                           .userNumber = s.playerRecordNumber - 1,
                           .securityLevel = 0,
                           .emulation = static_cast<std::int16_t>(s.ripMode == 1 ? 3 : s.ansiMode == 1 ? 1 : 0),
                           .bbsName = "",
                           .lineSpeed = s.commBaud};
}

std::string joined(const DropLines& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// The first fourteen lines and what the open file is.
DropLines readDropLines(Session& s, std::optional<FileIdentity>& identity) {
  const int number = s.files.freeFile();
  openWithRetry(s, trimRight(s.dropFilePath), number, OpenKind::Input);
  identity = s.files[number].identity();
  DropLines lines;
  for (auto& line : lines)
    if (!s.files[number].readLine(line)) throw KitError{err::kInputPastEnd};
  s.files.close(number);
  return lines;
}

// The drop file start-up read, still: the same file (device and inode) with the same text.
// Its modification time can go back on its own (a network file system's clock), so it
// tells nothing by itself.
bool stillTheDropFileRead(const Session& s, const std::optional<FileIdentity>& identity, const std::string& text) {
  if (!s.exit.dropIdentity) return true;
  return identity && identity->device == s.exit.dropIdentity->device && identity->inode == s.exit.dropIdentity->inode &&
         text == s.exit.dropTextRead;
}

std::string readBackText(const std::string& path);

}  // namespace

// The new text is complete and on disk in a temporary file of this door's own before it
// replaces INFO.n in one rename, so the host finds the old drop file or the new one, never
// a part, also while another door on the node rewrites it; a rewrite that fails takes its
// temporary file with it. A drop file that is a symbolic link (a link farm kept to fit the
// host path) stays one: the file it names is replaced, in its own directory, and keeps its
// mode, owner and group.
DropRewrite prepareDropRewrite(Session& s) {
  DropRewrite r;
  s.dropFilePath = hostFile(s, "INFO.");
  const std::string path(trimRight(s.dropFilePath));
  if (!fileExists(path)) terminateWithMessage(s, 0, path + " NOT FOUND!!!, Terminating...");
  std::optional<FileIdentity> identity;
  const DropLines lines = readDropLines(s, identity);
  r.target = followLinks(resolvePath(path));
  r.oldText = joined(lines);
  // The host wrote a new drop file for another visit: it is that visit's, not this one's.
  if (!stillTheDropFileRead(s, identity, r.oldText)) {
    r.leftAlone = true;
    return r;
  }
  for (std::size_t i = 0; i < kDropLines; ++i) {
    if (i == 3) r.newText += s.fairyFlag == 1 ? "FAIRY YES" : "FAIRY NO";
    else if (i == 4) r.newText += std::to_string(std::min<int>(s.timeLeft, kMostMinutesWritten));
    else r.newText += lines[i];
    r.newText += "\r\n";
  }
  std::string dir = directoryPart(r.target);
  if (dir.empty() || dir.front() != '/') {
    try {
      dir = workingDirectory() + "/" + dir;
    } catch (const KitError&) {
    }
  }
  r.temporary = ownTemporaryName(dir + "INFO$$$$." + std::to_string(s.nodeNumber));
  return r;
}

void writeDropTemporary(Session& s, DropRewrite& r) {
  if (r.temporary.empty() || r.file.isOpen()) return;
  try {
    // A cleanup that found it before its lock was taken may have removed it: a new one.
    for (int attempt = 0;; ++attempt) {
      do {
        s.exit.fileRetryFlag = 0;
        try {
          r.file = File::createOwn(r.temporary);
        } catch (const KitError& e) {
          errorRoutine(s, e.number);  // returns only to have the create tried again
        }
      } while (s.exit.fileRetryFlag == 1);
      s.exit.fileRetryCount = 0;
      if (r.file.linked() || attempt == 2) break;
      r.file.close();
      r.temporary = ownTemporaryName(r.temporary.substr(0, r.temporary.rfind('.')));
    }
    r.file.takeModeAndOwnerOf(r.target);
    r.file.write(r.newText);
    r.file.sync();
  } catch (...) {
    discardDropRewrite(s, r);
    throw;
  }
}

void commitDropRewrite(Session& s, DropRewrite& r) {
  if (r.temporary.empty()) return;
  // Replaced while this door was writing its record: the new file is the host's.
  if (!stillTheDropFileRead(s, identityOf(r.target), readBackText(r.target))) {
    r.leftAlone = true;
    discardDropRewrite(s, r);
    return;
  }
  renameFile(r.temporary, r.target);
  r.file.close();
  r.temporary.clear();
  r.renamed = true;
  try {
    syncDirectoryOf(r.target);
  } catch (const KitError& e) {
    r.directoryNotSynced = e.number;
  }
}

void discardDropRewrite(Session&, DropRewrite& r) noexcept {
  if (r.temporary.empty()) return;
  // Removed while its lock is still held, so no cleanup takes it for a dead door's.
  if (r.file.isOpen()) {
    try {
      removeFile(r.temporary);
    } catch (const KitError&) {
    }
  }
  r.file.close();
  r.temporary.clear();
}

std::string dropRewriteNotice(const Session& s, const DropRewrite& r) {
  const std::string name = "INFO." + std::to_string(s.nodeNumber);
  if (r.leftAlone)
    return name + " is no longer the drop file this visit began with (the host wrote a new one): left as it is";
  if (r.renamed && r.directoryNotSynced != 0)
    return name + " was written back, but its directory could not be synced (error #" +
           std::to_string(r.directoryNotSynced) + "): a crash before the system writes it out may bring back the old one";
  return "";
}


std::pair<int, std::string> overflowingDropLine(std::string_view path) {
  DropLines lines;
  try {
    File file = File::open(path, OpenKind::Input);
    for (auto& line : lines)
      if (!file.readLine(line)) break;
  } catch (const KitError&) {
  }
  return overflowIn(lines);
}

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

namespace {
std::string readBackText(const std::string& path) {
  try {
    File file = File::open(path, OpenKind::Input);
    DropLines lines;
    for (auto& line : lines)
      if (!file.readLine(line)) return "";
    return joined(lines);
  } catch (const KitError&) {
    return "";
  }
}
}  // namespace

void dropFileIo(Session& s, std::int16_t mode) {
  if (mode != 0 && mode != 1) return;
  s.dropFilePath = hostFile(s, "INFO.");
  const std::string path(trimRight(s.dropFilePath));
  if (!fileExists(path)) terminateWithMessage(s, 0, path + " NOT FOUND!!!, Terminating...");
  underKitTrap(s, [&] {
    if (mode == 0) {
      std::optional<FileIdentity> identity;
      const DropLines lines = readDropLines(s, identity);
      takeDropLines(s, lines);
      s.exit.dropIdentity = identity;
      s.exit.dropTextRead = joined(lines);
      return;
    }
    DropRewrite r = prepareDropRewrite(s);
    try {
      writeDropTemporary(s, r);
      commitDropRewrite(s, r);
    } catch (...) {
      discardDropRewrite(s, r);
      throw;
    }
    // What it left is now the file this door knows as its own.
    if (r.renamed) {
      s.exit.dropIdentity = identityOf(r.target);
      s.exit.dropTextRead = readBackText(r.target);
    }
    const std::string notice = dropRewriteNotice(s, r);
    if (!notice.empty()) logNotice(s, notice);
  });
}

}  // namespace tavrin
