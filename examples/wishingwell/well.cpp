// The Wishing Well: a standalone door on the tavrin kit, with no host game behind it. A
// caller tosses coins into the well and makes a wish; the well remembers every coin, for
// every node, in its own file. Nothing of the BBS's is written: the coins of a visit are
// added to well.dat on the way out, whatever ends the visit.
#include "well.h"

#include <tavrin/tavrin.h>

#include <memory>
#include <sstream>
#include <string>

namespace wishingwell {

namespace {

constexpr int kLockWaitMs = 10000;

const char* const kWishes[] = {
    "You wish for a fair wind.", "You wish for a warm hearth.", "You wish for an honest friend.",
    "You wish for a quiet road home.",
};

struct Visit {
  std::int64_t before = 0;  // this caller's coins in the well before this visit
  std::int64_t total = 0;   // every caller's
  int tossed = 0;           // this visit's, added on the way out
};

void say(tavrin::Session& s, const std::string& text) { tavrin::printCoded(s, text, true); }

// The whole file under its lock, changed by `change` and written back when it changed.
template <typename F>
Coins underLock(tavrin::Session& s, F&& change) {
  const int n = s.files.freeFile();
  tavrin::openWithRetry(s, tavrin::resolvePath(kWellFile), n, tavrin::OpenKind::RandomAccess);
  tavrin::File& file = s.files[n];
  file.lockRange(0, 0, kLockWaitMs);  // the whole file, however long it grows
  Coins coins = parseWell(file.readAt(0, static_cast<std::size_t>(file.size())));
  if (change(coins)) {
    const std::string text = wellText(coins);
    file.writeAt(0, text);
    file.truncateTo(static_cast<std::int64_t>(text.size()));
    file.sync();
  }
  s.files.close(n);  // and the lock with it
  return coins;
}

void saveCoins(tavrin::Session& s, const Visit& v) {
  if (v.tossed == 0) return;
  underLock(s, [&](Coins& coins) {
    coins[s.caller.userNumber] += v.tossed;
    return true;
  });
}

void showWell(tavrin::Session& s, const Visit& v) {
  tavrin::clearScreen(s);
  say(s, "  |11|The Wishing Well");
  say(s, "|8|  ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
  say(s, "  |7|An old stone well stands where the roads meet. Far below, coins glint.");
  say(s, "|0|.");
  say(s, "  |7|Coins in the well: |15|" + std::to_string(v.total + v.tossed));
  say(s, "  |7|Coins you tossed: |15|" + std::to_string(v.before + v.tossed));
  say(s, "|0|.");
  say(s, "  |7|(|14|T|7|) Toss a coin        (|14|Q|7|) Walk on");
  say(s, "|0|.");
  say(s, "  |7|Your choice, |15|" + s.caller.handle + "|7|: ");
}

void toss(tavrin::Session& s, Visit& v) {
  say(s, "|0|.");
  const std::size_t wish = static_cast<std::size_t>(v.before + v.tossed) % std::size(kWishes);
  ++v.tossed;
  say(s, "  |14|Plink. |7|" + std::string(kWishes[wish]));
  tavrin::pressAKey(s);
}

}  // namespace

Coins parseWell(const std::string& text) {
  Coins coins;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::int32_t user = 0;
    std::int64_t count = 0;
    if (fields >> user >> count && count > 0) coins[user] += count;
  }
  return coins;
}

std::string wellText(const Coins& coins) {
  std::string text;
  for (const auto& [user, count] : coins) text += std::to_string(user) + " " + std::to_string(count) + "\r\n";
  return text;
}

void well(tavrin::Session& s) {
  auto visit = std::make_shared<Visit>();
  Visit& v = *visit;
  try {
    const Coins coins = underLock(s, [](Coins&) { return false; });
    for (const auto& [user, count] : coins) {
      v.total += count;
      if (user == s.caller.userNumber) v.before = count;
    }
  } catch (const tavrin::KitError& e) {
    tavrin::gameErrorTrap(s, e);  // a well nobody can read: back to the BBS, nothing saved
  }
  // Leaving, F3, F4, a hang-up or the time running out: the coins tossed go into the well
  // whenever the visit ends in order, and only then.
  s.onWayOut = [visit](tavrin::Session& s, const tavrin::WayOut& way) {
    if (way.writeBack == 1) saveCoins(s, *visit);
  };

  say(s, "  |11|The Wishing Well|15|" + s.doorVersion);
  say(s, "  |7|A standalone door on the tavrin kit");
  tavrin::morePrompt(s);
  for (;;) {
    showWell(s, v);
    for (;;) {
      const std::string key = tavrin::getKey(s);
      if (key == "T" || key == "t") {
        toss(s, v);
        break;
      }
      if (key == "Q" || key == "q") {
        say(s, "|0|.");
        say(s, "  |7|You walk on. Behind you the well keeps its coins.");
        tavrin::exitToHost(s, 1);
      }
    }
  }
}

}  // namespace wishingwell
