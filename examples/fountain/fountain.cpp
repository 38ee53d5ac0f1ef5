// The Copper Fountain: a small door on the tavrin kit. A caller throws coins into the fountain
// (7 gold each) or makes a wish of any size; the gold in the fountain, kept in fountain.dat in the
// door's directory, is every node's. Words carved on the fountain's stone go to stone.txt, a
// line each; who left the fountain and why, to visits.txt.
//
// The same caller may be on two nodes at once, and many callers throw at once. So a throw
// takes fountain.dat's lock, pays from the caller's record as it is on disk now
// (updateRecord), adds to the fountain, and lets the lock go: no gold is spent twice, and the
// fountain never counts a coin nobody paid.
#include "fountain.h"

#include <tavrin/tavrin.h>

#include <charconv>
#include <string>

namespace fountain {

namespace {

constexpr const char* kFountainFile = "fountain.dat";
constexpr const char* kStoneFile = "stone.txt";
constexpr const char* kVisitsFile = "visits.txt";
constexpr int kFountainLockWaitMs = 5000;
constexpr int kScanF5 = 63;  // the sysop's F5: a blessing
constexpr std::int32_t kBlessing = 10;

std::int64_t fountainTotal(std::string_view text) {
  text = tavrin::trimBlanks(text.substr(0, text.find_first_of("\r\n")));
  std::int64_t total = 0;
  std::from_chars(text.data(), text.data() + text.size(), total);
  return total;
}

enum class Throw { Splash, TooLight };

// The record is paid first, then the fountain counts it: a crash between the two loses the
// coin to the fountain, never gives a wish nobody paid for.
Throw throwIntoFountain(tavrin::Session& s, std::int32_t amount) {
  tavrin::File fountain = tavrin::File::open(tavrin::resolvePath(kFountainFile), tavrin::OpenKind::RandomAccess);
  fountain.lockRange(0, 0, kFountainLockWaitMs);  // 0: the whole file; let go when `fountain` closes
  const bool paid = tavrin::updateRecord(s, [&](tavrin::PlayerRecord& r) {
    if (r.statGo < amount) return false;
    r.statGo -= amount;
    return true;
  });
  if (!paid) return Throw::TooLight;
  const std::string total = std::to_string(fountainTotal(fountain.readAt(0, static_cast<std::size_t>(fountain.size()))) + amount) + "\r\n";
  fountain.writeAt(0, total);
  fountain.truncateTo(static_cast<std::int64_t>(total.size()));
  fountain.sync();
  return Throw::Splash;
}

void appendLine(tavrin::Session& s, const char* file, const std::string& line) {
  const int n = s.files.freeFile();
  tavrin::openWithRetry(s, tavrin::resolvePath(file), n, tavrin::OpenKind::Append);
  s.files[n].write(line + "\r\n");  // one write: other nodes' lines never come between
  s.files.close(n);
}

void prompt(tavrin::Session& s) {
  tavrin::printCodes(s, "  |7|Your choice, |15|{}|7|: ", s.playerPlainName);
}

void drawFountain(tavrin::Session& s) {
  tavrin::clearScreen(s);
  tavrin::printCodesLine(s, "  |11|The Copper Fountain");
  tavrin::printCodesLine(s, "  |8|~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
  tavrin::printCodesLine(s, "  |7|Gold in the fountain: |14|{}|7|   Your purse: |14|{}", goldInTheFountain(), s.record.statGo);
  tavrin::printLine(s);
  tavrin::printCodesLine(s, "  |7|(|14|T|7|) Throw a coin, {} gold   (|14|W|7|) Make a wish   (|14|C|7|) Carve the stone", kCoin);
  tavrin::printCodesLine(s, "  |7|(|14|Q|7|) Leave the fountain          (|14|?|7|) or F1: this again");
  tavrin::printLine(s);
  prompt(s);
}

void answer(tavrin::Session& s, Throw result, std::int32_t amount) {
  tavrin::printLine(s);
  if (result == Throw::Splash)
    tavrin::printCodesLine(s, "  |11|Splash!|7| {} gold sinks out of sight. Your purse: |14|{}", amount, s.record.statGo);
  else
    tavrin::printCodesLine(s, "  |7|Your purse is too light for that ({} gold).", s.record.statGo);
}

void makeAWish(tavrin::Session& s) {
  tavrin::printLine(s);
  const std::string text = tavrin::lineInput(s, "  How much do you throw for your wish? ",
                                             {.maxLength = 5, .lowest = '0', .highest = '9'});
  std::int32_t amount = 0;
  std::from_chars(text.data(), text.data() + text.size(), amount);
  if (amount <= 0) {
    tavrin::printLine(s, "  You keep your gold, and your wish.");
    return;
  }
  answer(s, throwIntoFountain(s, amount), amount);
}

void carveTheStone(tavrin::Session& s) {
  tavrin::printLine(s);
  const std::string words = tavrin::lineInput(s, "  Your words: ", {.maxLength = 60});
  if (words.empty()) return;
  appendLine(s, kStoneFile, words);
  // Plain text: the caller's words are never taken for colour codes.
  tavrin::printLine(s, "  The stone now reads: {}", words);
}

}  // namespace

std::int64_t goldInTheFountain() {
  const std::string path = tavrin::resolvePath(kFountainFile);
  if (!tavrin::fileExists(path)) return 0;
  tavrin::File fountain = tavrin::File::open(path, tavrin::OpenKind::Binary);
  return fountainTotal(fountain.readAt(0, static_cast<std::size_t>(fountain.size())));
}

void visit(tavrin::Session& s) {
  // The fountain's own time rules: four quiet minutes are enough, with a word one minute before.
  s.timeRules.inactivityMinutes = 4;
  s.timeRules.inactivityWarningMinutes = 1;
  s.timeRules.inactivityWarning = "  The fountain's echo asks: are you still there?";
  // Who left and why, whatever ended the visit.
  s.onWayOut = [](tavrin::Session& s, const tavrin::WayOut& way) {
    appendLine(s, kVisitsFile, s.playerPlainName + " left: " + tavrin::wayOutReasonText(way.reason));
  };
  // "?" and the caller's F1 show the fountain again, at any key wait.
  const auto again = [](tavrin::Session& s) { drawFountain(s); };
  tavrin::setHotKey(s, tavrin::Key{tavrin::KeyName::Character, '?'}, again);
  tavrin::setHotKey(s, tavrin::Key{tavrin::KeyName::F1}, again);
  // The sysop's F5 blesses the caller with a little gold.
  tavrin::setSysOpKey(s, kScanF5, [](tavrin::Session& s) {
    tavrin::updateRecord(s, [](tavrin::PlayerRecord& r) {
      std::int32_t gift = kBlessing;
      tavrin::adjustGo(r, 1, gift);
      return true;
    });
    tavrin::printLine(s);
    tavrin::printCodesLine(s, "  |14|A warm light falls on you: the sysop's blessing, {} gold.", kBlessing);
    prompt(s);
  });

  drawFountain(s);
  for (;;) {
    const tavrin::Key key = tavrin::readKey(s);  // keys typed ahead count: a quick caller is not lost
    try {
      if (key.is('t')) {
        answer(s, throwIntoFountain(s, kCoin), kCoin);
      } else if (key.is('w')) {
        makeAWish(s);
      } else if (key.is('c')) {
        carveTheStone(s);
      } else if (key.is('q')) {
        tavrin::printLine(s);
        tavrin::printCodesLine(s, "  |7|You leave the fountain to its echoes.");
        tavrin::exitToHost(s, 1);
      } else {
        continue;  // the fountain has no use for it
      }
    } catch (const tavrin::KitError& e) {
      tavrin::gameErrorTrap(s, e);  // the fountain's file held or unreadable: back to the host
    }
    prompt(s);
  }
}

}  // namespace fountain
