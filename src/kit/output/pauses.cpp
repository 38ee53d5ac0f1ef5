#include "tavrin/pauses.h"
#include "kit/output/output_room.h"
#include "kit/input/key_room.h"

#include <string>

#include "kit/comm/comm.h"
#include "tavrin/shared_files.h"
#include "tavrin/keys.h"
#include "tavrin/output.h"
#include "tavrin/session.h"
#include "platform/files.h"

namespace tavrin {
namespace {

constexpr int kPageLines = 23;

struct SavedColour {
  std::int16_t foreground, background, blink;
};

SavedColour saveColour(const Session& s) {
  return {s.currentForeground, s.currentBackground, s.currentBlink};
}

// The file for the caller's terminal: NAME.RIP, NAME.CLR, NAME.BBS, or name itself when
// it has an extension. Empty when none exists.
std::string chooseDisplayFile(const Session& s, std::string_view name) {
  const std::string base(name);
  if (base.find('.') != std::string::npos) return fileExists(base) ? base : std::string();
  if (s.ripMode == s.kitTrue && fileExists(base + ".RIP")) return base + ".RIP";
  if (s.ansiMode == s.kitTrue && fileExists(base + ".CLR")) return base + ".CLR";
  if (fileExists(base + ".BBS")) return base + ".BBS";
  return {};
}

// The page pause: "<More>", then back to the start of its row; with ANSI the prompt is
// blanked and the next line takes its place.
void pageBreak(Session& s) {
  morePrompt(s);
  gotoXY(s, s.output.screen.cursorRow, 1);
  if (s.ansiMode == s.kitTrue) {
    printText(s, 0, 0, 0, std::string(74, ' '), true);
    gotoXY(s, static_cast<std::int16_t>(s.output.screen.cursorRow - 1), 1);
  }
}

void showFile(Session& s, const std::string& path, bool pause) {
  const int number = s.files.freeFile();
  openWithRetry(s, path, number, OpenKind::Input);
  File& file = s.files[number];
  int lines = 0;
  std::string line;
  // A line without end in sight comes in pieces, so no file can fill the memory; only
  // the piece that ends a line ends the line on the screen and counts for the page.
  bool whole = true;
  while (!file.atEnd()) {
    if (whole) ++lines;
    if (whole && lines == kPageLines + 1 && s.ripMode != s.kitTrue && pause) {
      lines = 1;
      pageBreak(s);
    }
    if (!file.readLinePiece(line, File::kLineLimit, whole)) break;
    if (line.find('`') != std::string::npos) translateBackquoteCodes(s, line);
    printText(s, 0, 0, 0, line, whole);
    // A long file keeps the sysop's screen moving with it, not only at the next key wait.
    (void)refreshDuringSend(s);
  }
  s.files.close(number);
}

}  // namespace

void morePrompt(Session& s) {
  const SavedColour saved = saveColour(s);
  setColour(s, 15, 0, 0);
  localWrite(s, "<More>");
  commSend(s, "<More>");
  setColour(s, saved.foreground, saved.background, saved.blink);
  s.keys.keyBuffer = getKey(s);
}

void pressAKey(Session& s) {
  const SavedColour saved = saveColour(s);
  printText(s, saved.foreground, saved.background, 0, "", true);
  printText(s, 15, 0, 0, "Press a key ...", true);
  setColour(s, saved.foreground, saved.background, saved.blink);
  s.keys.keyBuffer = getKey(s);
}

bool displayFile(Session& s, std::string_view name, bool clearFirst, bool pause) {
  const std::string path = chooseDisplayFile(s, name);
  const bool found = !path.empty();
  if (found) {
    if (clearFirst) clearScreen(s);
    showFile(s, path, pause);
  }
  // Puts back the colour that sequences in the file may have changed, on both screens.
  setColour(s, s.currentForeground, s.currentBackground, s.currentBlink);
  return found;
}

}  // namespace tavrin
