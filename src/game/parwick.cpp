#include "parwick.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tavrin/adjusters.h"
#include "tavrin/door.h"
#include "tavrin/keys.h"
#include "tavrin/output.h"
#include "tavrin/pauses.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"
#include "tavrin/clock.h"
#include "tavrin/files.h"
#include "tavrin/locked_text_file.h"

namespace parwick {

using tavrin::KitError;
using tavrin::Session;

namespace {

constexpr std::string_view kDoorName = "The Parwick Stone";
constexpr std::string_view kDoorVersion = " v1.0";

// The two banner lines, kept scrambled so they do not stand in the binary as text.
constexpr int kBannerShift = 7;
constexpr std::string_view kBanner[] = {
    "\x27\x27\x5b\x68\x7d\x79\x70\x75\x27\x6b\x76\x76\x79\x27\x72\x70\x7b\x41\x27\x5b\x6f\x6c\x27"
    "\x57\x68\x79\x7e\x70\x6a\x72\x27\x5a\x7b\x76\x75\x6c\x33\x27\x68\x75\x27\x70\x75\x34\x6e\x68"
    "\x74\x6c\x27\x74\x76\x6b\x7c\x73\x6c\x27\x6d\x76\x79\x27\x5d\x48\x59\x55",
    "\x27\x27\x5e\x79\x70\x7b\x7b\x6c\x75\x27\x6d\x76\x79\x27\x7b\x6f\x6c\x27\x7a\x80\x7a\x76\x77"
    "\x7a\x27\x7e\x6f\x76\x27\x72\x6c\x6c\x77\x27\x7b\x6f\x6c\x27\x6a\x68\x7a\x7b\x73\x6c\x27\x6e"
    "\x68\x7b\x6c\x7a\x27\x76\x77\x6c\x75",
};

void line(Session& s, std::string_view text) { tavrin::printCoded(s, text, true); }

void drawCastle(Session& s) {
  tavrin::clearScreen(s);
  line(s, "  |15|The Parwick Stone - The Castle");
  line(s, "|10|-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
  line(s, "|0|. ");
  line(s, "  |2|You leave the village and head for Castle Parwick, which is rumored to hold");
  line(s, "  |2|the parwick stone, an ancient good luck charm. After arriving at the castle");
  line(s, "  |2|and exploring for a few hours, you find a secret door leading up one of the");
  line(s, "  |2|towers of the castle.  When you reach the top of the stairs, you see a tiny");
  line(s, "  |2|aura surrounding one of the battlements.   You lean over the edge, ready to");
  line(s, "  |2|kiss the stone...");
  line(s, "|0|. ");
  line(s, "  |2|(|5|K|2|) Kiss The Parwick Stone            (|5|Q|2|) Leave The Castle");
  line(s, "|0|. ");
  line(s, "  |13|The Parwick Stone |15|(? for menu) |2|: ");
  line(s, "  |15|(I,Q) ");
  line(s, "|0|. ");
  line(s, "  |2|Your command, |10|" + s.playerName + " |2|:");
}

std::string visitFilePath() { return tavrin::resolvePath(kVisitFileName); }

std::string entryLine(std::int16_t entry) { return std::to_string(entry) + "\r\n"; }

// An entry is a 16-bit number; one outside that range is an overflow (error 6).
std::int16_t readVisitEntry(std::string_view text) {
  // NUL bytes are what a power cut leaves of an entry: no part of a number.
  std::string digits;
  for (char c : text)
    if (c != '\0') digits += c;
  return tavrin::roundToInt16(tavrin::readNumber(digits));
}

bool listsRecord(tavrin::LockedTextFile& file, std::int16_t recordNumber) {
  std::string entry;
  while (file.readLine(entry)) {
    if (readVisitEntry(entry) == recordNumber) return true;
  }
  return false;
}

// The visit file, locked against the doors of every other node from here to its close:
// what it is seen to hold stays true until this door's entry is in.
tavrin::LockedTextFile lockVisitFile(Session& s) {
  tavrin::LockedTextFile file = tavrin::LockedTextFile::open(visitFilePath());
  if (file.tornBytes() > 0)
    tavrin::logNotice(s, std::string(kVisitFileName) + " ended in " + std::to_string(file.tornBytes()) +
                             " NUL bytes, an entry a crash cut short; they were cut off");
  return file;
}

// Appends this run's "-1" and scans the file for the caller's record number, as one step.
bool listedInVisitFile(Session& s) {
  tavrin::LockedTextFile file = lockVisitFile(s);
  file.append(entryLine(-1));
  return listsRecord(file, s.playerRecordNumber);
}

// A level product of the 16-bit statistics: 16-bit arithmetic, where a result out of
// range is an overflow (error 6), never a wrapped amount.
std::int16_t levelProduct16(std::int16_t level, int factor) {
  const int product = level * factor;
  if (product < std::numeric_limits<std::int16_t>::min() ||
      product > std::numeric_limits<std::int16_t>::max())
    throw KitError{tavrin::err::kOverflow};
  return static_cast<std::int16_t>(product);
}

}  // namespace

std::vector<std::string> bannerLines() {
  std::vector<std::string> lines;
  for (std::string_view scrambled : kBanner) {
    std::string line;
    for (char c : scrambled) line += static_cast<char>(static_cast<unsigned char>(c) - kBannerShift);
    lines.push_back(line);
  }
  return lines;
}

bool visitFileLists(std::string_view path, std::int16_t recordNumber) {
  tavrin::File in = tavrin::File::open(path, tavrin::OpenKind::Input);
  std::string entry;
  while (in.readLine(entry)) {
    if (readVisitEntry(entry) == recordNumber) return true;
  }
  return false;
}

tavrin::DoorIdentity identity() {
  return {.name = std::string(kDoorName),
          .version = std::string(kDoorVersion),
          .banner = bannerLines(),
          .programName = "parwick"};
}

void visit(Session& s) {
  // A VARN module: every caller's entry in the visit file is their VARN record number, which
  // a BBS's own DOOR32.SYS or DOOR.SYS does not give.
  if (s.caller.kind != tavrin::DropKind::Info)
    tavrin::terminateWithMessage(s, 0, "The Parwick Stone is a VARN module: start it with /CP and /N!!!, Terminating...");
  // The castle's texts fall back to cyan after each coloured piece, as they always have.
  s.currentForeground = 3;
  visitCheck(s);
  showTitle(s);
  castleMenu(s);
}

int runDoor(Session& s, std::string_view commandTail) {
  return tavrin::runDoor(s, commandTail, identity(), visit);
}

void showTitle(Session& s) {
  line(s, std::string("  |2|The Parwick Stone|10|") + s.doorVersion);
  line(s, "  |2|Carved into the castle wall by |15|O|12|s|4|ric |15|T|12|h|4|orne ");
  tavrin::morePrompt(s);
}

void castleMenu(Session& s) {
  for (;;) {
    drawCastle(s);
    for (;;) {
      const std::string key = tavrin::getKey(s);
      if (key == "?") break;
      if (key == "K" || key == "k") kissStone(s);
      if (key == "Q" || key == "q") leaveCastle(s);
    }
  }
}

void leaveCastle(Session& s) {
  line(s, "|0|.");
  line(s, "  |2|You decide that you don't want to kiss the parwick stone right now.");
  tavrin::pressAKey(s);
  tavrin::exitToHost(s, 1);
}

static void turnAwayAtTheForest(Session& s) {
  line(s, "|0|.");
  line(s, "  |2|You explore the forest, but are unable to find the meadow.");
  line(s, "|0|.");
  tavrin::morePrompt(s);
  tavrin::exitToHost(s, 1);
}

void visitCheck(Session& s) {
  bool listed = false;
  try {
    listed = listedInVisitFile(s);
  } catch (const KitError& e) {
    tavrin::gameErrorTrap(s, e);
  }
  if (listed) turnAwayAtTheForest(s);
}

int drawOutcome(Session& s) {
  const double r = s.uniform();
  // floor(r x n) + 1 for r below 1; r x n of the last doubles below 1 rounds up to n.
  return std::min(static_cast<int>(std::floor(r * kOutcomeCount)) + 1, kOutcomeCount);
}

int outcomeNumber(std::string_view name) {
  for (int i = 0; i < kOutcomeCount; ++i)
    if (kOutcomes[static_cast<std::size_t>(i)].name == name) return i + 1;
  return 0;
}

double drawFor(std::string_view name) { return (outcomeNumber(name) - 0.5) / kOutcomeCount; }

void kissStone(Session& s) {
  // A caller at the castle on two nodes (or two machines) may have kissed on the other:
  // the look and the entry are one step under the visit file's lock, so of two kisses at
  // the same instant the second finds the first's entry.
  tavrin::LockedTextFile file;
  bool listed = false;
  try {
    file = lockVisitFile(s);
    listed = listsRecord(file, s.playerRecordNumber);
  } catch (const KitError& e) {
    file.close();
    tavrin::gameErrorTrap(s, e);
  }
  if (listed) {
    file.close();
    turnAwayAtTheForest(s);
  }
  const int outcomeNumber = drawOutcome(s);
  const tavrin::PlayerRecord before = s.record;
  const std::int16_t fairyBefore = s.fairyFlag;
  applyOutcome(s, outcomeNumber);
  // The entry is on the disk before anything is shown or waited for, so no way out of the
  // visit after the kiss (a hang-up at the closing text or pause, a time-out, the SysOp's
  // keys, a power cut) writes back a reward the visit file does not hold.
  try {
    file.append(entryLine(s.playerRecordNumber));
    file.close();
  } catch (const KitError& e) {
    // Nothing is gained without the entry: a way out that still writes back (a hang-up
    // during the trap's wait) writes the record as it was before the kiss.
    file.close();
    s.record = before;
    s.fairyFlag = fairyBefore;
    tavrin::gameErrorTrap(s, e);
  }
  recordVisit(s);
}

void applyOutcome(Session& s, int outcomeNumber) {
  if (outcomeNumber < 1 || outcomeNumber > kOutcomeCount) return;
  tavrin::PlayerRecord& rec = s.record;
  switch (kOutcomes[static_cast<std::size_t>(outcomeNumber - 1)].effect) {
    case Effect::Charm: {
      std::int16_t amount = 5;
      tavrin::adjustCh(rec, 1, amount);
      break;
    }
    case Effect::Gold: {
      std::int16_t amount = levelProduct16(rec.level, 5);
      tavrin::adjustGe(rec, 1, amount);
      break;
    }
    case Effect::Experience: {
      std::int32_t amount = tavrin::roundToInt32(static_cast<double>(rec.level) * 75.0);
      tavrin::adjustXp(rec, 1, amount);
      break;
    }
    case Effect::Defence: {
      std::int16_t amount = levelProduct16(rec.level, 10);
      tavrin::adjustDe(rec, 1, amount);
      break;
    }
    case Effect::Strength: {
      std::int16_t amount = levelProduct16(rec.level, 10);
      tavrin::adjustSt(rec, 1, amount);
      break;
    }
    case Effect::Fairy:
      s.fairyFlag = s.kitTrue;
      break;
    case Effect::Horse:
      rec.statHs = 1;
      break;
  }
}

void recordVisit(Session& s) {
  line(s, "|0|.");
  line(s, "  |2|You kiss the stone and wonder what will happen to you.");
  tavrin::pressAKey(s);
  tavrin::exitToHost(s, 1);
}

}  // namespace parwick
