// The Lamplighter: a small door on the tavrin kit. At dusk the lamplighter walks the lane
// and sells oil; a caller who lights one of the lamps for 10 gold is found a little more
// charming (charm + 2). Three lamps a caller a day; the lamps lit are kept in lamps.dat in
// the door's directory, one line a lamp: the caller's record number and the date.
#include "lane.h"

#include <tavrin/tavrin.h>

#include <memory>
#include <string>

namespace lamplighter {

namespace {

constexpr std::int32_t kOilPrice = 10;
constexpr std::int16_t kCharmPerLamp = 2;
constexpr int kLampsADay = 3;
constexpr const char* kLampFile = "lamps.dat";

struct Visit {
  std::string today;  // "mm-dd-yyyy"
  int litBefore = 0;  // by this caller today, before this visit
  int litNow = 0;     // this visit, saved on the way out
};

void say(tavrin::Session& s, const std::string& text) { tavrin::printCoded(s, text, true); }

std::string lampLine(const tavrin::Session& s, const Visit& v) {
  return std::to_string(s.playerRecordNumber) + " " + v.today;
}

// The lamps this caller lit today, from lamps.dat (none when there is no file yet).
int lampsLitToday(tavrin::Session& s, const Visit& v) {
  const std::string path = tavrin::resolvePath(kLampFile);
  if (!tavrin::fileExists(path)) return 0;
  const int n = s.files.freeFile();
  tavrin::openWithRetry(s, path, n, tavrin::OpenKind::Input);
  int lit = 0;
  std::string line;
  while (s.files[n].readLine(line))
    if (tavrin::trimBlanks(line) == lampLine(s, v)) ++lit;
  s.files.close(n);
  return lit;
}

void saveLamps(tavrin::Session& s, const Visit& v) {
  if (v.litNow == 0) return;
  std::string lines;
  for (int i = 0; i < v.litNow; ++i) lines += lampLine(s, v) + "\r\n";
  const int n = s.files.freeFile();
  tavrin::openWithRetry(s, tavrin::resolvePath(kLampFile), n, tavrin::OpenKind::Append);
  s.files[n].write(lines);  // one write: lines of other nodes never come between
  s.files.close(n);
}

void showLane(tavrin::Session& s, const Visit& v) {
  tavrin::clearScreen(s);
  say(s, "  |14|The Lamplighter's Lane");
  say(s, "|8|  ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
  say(s, "  |7|Dusk falls over the lane. An old man with a long pole and a can of oil");
  say(s, "  |7|nods at you: |15|\"Ten gold lights a lamp, friend. The lane remembers.\"");
  say(s, "|0|.");
  say(s, "  |7|Lamps you may still light tonight: |15|" + std::to_string(kLampsADay - v.litBefore - v.litNow));
  say(s, "  |7|Your gold: |14|" + std::to_string(s.record.statGo));
  say(s, "|0|.");
  say(s, "  |7|(|14|L|7|) Light a lamp        (|14|Q|7|) Walk on");
  say(s, "|0|.");
  say(s, "  |7|Your choice, |15|" + s.playerName + "|7|: ");
}

void lightLamp(tavrin::Session& s, Visit& v) {
  say(s, "|0|.");
  if (v.litBefore + v.litNow >= kLampsADay) {
    say(s, "  |7|The lamplighter shakes his head. |15|\"Enough light from you tonight.\"");
  } else if (s.record.statGo < kOilPrice) {
    say(s, "  |7|You turn out your purse. Not enough for the oil.");
  } else {
    std::int32_t price = kOilPrice;
    tavrin::adjustGo(s.record, 0, price);
    std::int16_t charm = kCharmPerLamp;
    tavrin::adjustCh(s.record, 1, charm);
    ++v.litNow;
    say(s, "  |14|The wick catches. |7|Passers-by smile at you |15|(+" + std::to_string(charm) + " charm).");
  }
  tavrin::pressAKey(s);
}

}  // namespace

void lane(tavrin::Session& s) {
  // Shared with the way-out hook, which may run after this function has gone.
  auto visit = std::make_shared<Visit>();
  Visit& v = *visit;
  v.today = tavrin::dateText(s.clock.now());
  try {
    v.litBefore = lampsLitToday(s, v);
  } catch (const tavrin::KitError& e) {
    tavrin::gameErrorTrap(s, e);  // a lamp file nobody can read: back to the host, nothing saved
  }
  // F3, F4, a lost carrier, the time limits or the caller leaving: the lamps lit are kept
  // whenever the record is written back, and only then.
  s.onWayOut = [visit](tavrin::Session& s, const tavrin::WayOut& way) {
    if (way.writeBack == 1) saveLamps(s, *visit);
  };

  say(s, "  |14|The Lamplighter|15|" + s.doorVersion);
  say(s, "  |7|A small door on the tavrin kit");
  tavrin::morePrompt(s);
  for (;;) {
    showLane(s, v);
    for (;;) {
      const std::string key = tavrin::getKey(s);
      if (key == "L" || key == "l") {
        lightLamp(s, v);
        break;
      }
      if (key == "Q" || key == "q") {
        say(s, "|0|.");
        say(s, "  |7|You walk on, the lamps glowing behind you.");
        tavrin::exitToHost(s, 1);  // back to the host, the record written back
      }
    }
  }
}

}  // namespace lamplighter
