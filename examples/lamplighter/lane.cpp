// The Lamplighter: a small door on the tavrin kit. At dusk the lamplighter walks the lane
// and sells oil; a caller who lights one of the lamps for 10 gold is found a little more
// charming (charm + 2). Three lamps a caller a day; the lamps lit are kept in lamps.dat in
// the door's directory, one line a lamp: the caller's record number and the date.
//
// The same caller may be on two nodes at once. So a lamp is lit under lamps.dat's lock:
// the lamps of today counted, the oil paid from the record as it is on disk now
// (updateRecord), the lamp's line appended, then the lock let go. Counted at the start of
// the visit and saved at its end, two nodes would each allow three.
#include "lane.h"

#include <tavrin/tavrin.h>

#include <algorithm>
#include <string>

namespace lamplighter {

namespace {

constexpr std::int32_t kOilPrice = 10;
constexpr std::int16_t kCharmPerLamp = 2;
constexpr int kLampsADay = 3;
constexpr const char* kLampFile = "lamps.dat";

struct Visit {
  std::string today;  // "mm-dd-yyyy"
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

enum class Lamp { Lit, EnoughToday, TooPoor };

// Counting, paying and writing down one lamp while no other node does the same: lamps.dat
// stays locked from the look to the append (LockedTextFile), and the oil is paid from the
// record as it is on disk now (updateRecord).
Lamp lightOneLamp(tavrin::Session& s, const Visit& v, std::int16_t& charm) {
  tavrin::LockedTextFile lamps = tavrin::LockedTextFile::open(tavrin::resolvePath(kLampFile));
  int lit = 0;
  std::string line;
  while (lamps.readLine(line))
    if (tavrin::trimBlanks(line) == lampLine(s, v)) ++lit;
  if (lit >= kLampsADay) return Lamp::EnoughToday;
  const bool paid = tavrin::updateRecord(s, [&](tavrin::PlayerRecord& r) {
    if (r.statGo < kOilPrice) return false;
    std::int32_t price = kOilPrice;
    tavrin::adjustGo(r, 0, price);
    charm = kCharmPerLamp;
    tavrin::adjustCh(r, 1, charm);
    return true;
  });
  if (!paid) return Lamp::TooPoor;
  lamps.append(lampLine(s, v) + "\r\n");  // written and synced before the lock goes
  return Lamp::Lit;
}

void showLane(tavrin::Session& s, const Visit& v) {
  const int left = std::max(0, kLampsADay - lampsLitToday(s, v));
  tavrin::clearScreen(s);
  say(s, "  |14|The Lamplighter's Lane");
  say(s, "|8|  ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
  say(s, "  |7|Dusk falls over the lane. An old man with a long pole and a can of oil");
  say(s, "  |7|nods at you: |15|\"Ten gold lights a lamp, friend. The lane remembers.\"");
  say(s, "|0|.");
  tavrin::printCodesLine(s, "  |7|Lamps you may still light tonight: |15|{}", left);
  tavrin::printCodesLine(s, "  |7|Your gold: |14|{}", s.record.statGo);
  say(s, "|0|.");
  say(s, "  |7|(|14|L|7|) Light a lamp        (|14|Q|7|) Walk on");
  say(s, "|0|.");
  // The name as it reads: a code in a caller's name is never taken for one here.
  tavrin::printCodes(s, "  |7|Your choice, |15|{}|7|: ", s.playerPlainName);
}

void lightLamp(tavrin::Session& s, const Visit& v) {
  say(s, "|0|.");
  std::int16_t charm = 0;
  Lamp lamp = Lamp::TooPoor;
  try {
    lamp = lightOneLamp(s, v, charm);
  } catch (const tavrin::KitError& e) {
    tavrin::gameErrorTrap(s, e);  // a lamp file held or unreadable: back to the host
  }
  if (lamp == Lamp::EnoughToday) {
    say(s, "  |7|The lamplighter shakes his head. |15|\"Enough light from you tonight.\"");
  } else if (lamp == Lamp::TooPoor) {
    say(s, "  |7|You turn out your purse. Not enough for the oil.");
  } else {
    tavrin::printCodesLine(s, "  |14|The wick catches. |7|Passers-by smile at you |15|(+{} charm).", charm);
  }
  tavrin::pressAKey(s);
}

}  // namespace

void lane(tavrin::Session& s) {
  Visit v;
  v.today = tavrin::dateText(s.clock.now());
  try {
    (void)lampsLitToday(s, v);
  } catch (const tavrin::KitError& e) {
    tavrin::gameErrorTrap(s, e);  // a lamp file nobody can read: back to the host, nothing saved
  }
  // Every lamp is written down as it is lit, the oil paid as it is poured: whatever ends
  // the visit (F3, F4, a lost carrier, the time limits), nothing is left to save.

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
