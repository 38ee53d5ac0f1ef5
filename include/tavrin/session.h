#pragma once
// The session: one caller's visit. What stands here is the door's part: the caller, the
// record, the minutes left, the door's own files and identity, the generator and the
// hooks. The kit's own state (the local screen, the line, the keys, the minute grid, the
// ways out) sits in rooms private to the kit; a door reaches it only through the services
// (output.h, keys.h, pauses.h, exit.h, ...).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tavrin/caller.h"
#include "tavrin/clock.h"
#include "tavrin/player_record.h"
#include "tavrin/shared_files.h"

namespace tavrin {

class LocalConsole;

// The kit's rooms, complete only inside the kit.
namespace detail {
struct KitState;
struct OutputRoom;
struct KeyRoom;
struct TimeRoom;
struct LineRoom;
struct ExitRoom;
}  // namespace detail

// Why a visit ends.
enum class WayOutReason : std::uint8_t {
  Leaving,          // the door's own way out (exitToHost, terminateWithMessage with 1, the body returned)
  SysOpReturned,    // F3: the sysop sent the caller back to the host
  SysOpHungUp,      // F4: the sysop hung up on the caller
  TimeExpired,      // fewer minutes left than the door's least (TimeRules)
  Inactivity,       // no key within the door's inactivity limit
  CarrierLost,      // the caller hung up, or the host did (SIGHUP, SIGTERM)
  FatalError,       // a program or file error, or the door's terminateWithMessage with 0
};
// "leaving", "F3", "F4", "time expired", "inactivity", "carrier lost", "fatal error".
const char* wayOutReasonText(WayOutReason reason);

// A way out under way, as the way-out hooks see it: writeBack 1 for an orderly way out
// (leaving, F3, the time limits, carrier loss), 0 for a fatal one; the fatal or
// carrier-loss message when there is one ("" for exitToHost called by the door itself);
// and why.
struct WayOut {
  std::int16_t writeBack = 0;
  std::string message;
  WayOutReason reason = WayOutReason::Leaving;
};

// The door's time rules; the defaults are the kit's own. Minutes are counted as the
// caller's minutes left fall, on the minute: a limit of n ends the visit between n - 1
// and n whole minutes after the last key.
struct TimeRules {
  // A key wait with no key for this many minutes ends the visit ("KeyBoard TimeOut!
  // Terminating ..."); 0: never.
  std::int16_t inactivityMinutes = 3;
  // So many minutes before that limit the caller is told once, on a line of its own,
  // with a bell; 0: not told.
  std::int16_t inactivityWarningMinutes = 0;
  std::string inactivityWarning = "Are you still there? Press a key, or the door will end soon.";
  // A key wait with fewer minutes left than this ends the visit ("Time expired!
  // Terminating ..."): a short visit's rule. 0 or below: only when none are left at all.
  std::int16_t leastMinutesLeft = 3;
};

struct Session {
  // Both must outlive the session. runDoor (door.h) makes them; tests give fakes.
  Session(Clock& clock, LocalConsole& console);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  std::unique_ptr<detail::KitState> kit_;  // first: the rooms below refer into it

 public:
  Clock& clock;

  // The door's identity, fixed-width 30 and 10 (runDoor pads the door's plain strings).
  std::string doorName = std::string(30, ' ');
  std::string doorVersion = std::string(10, ' ');
  // The two lines shown on the local screen only at start-up; empty: the kit's own.
  std::vector<std::string> banner;
  // Names the program in the notices it leaves on standard error ("name: ...").
  std::string programName = "tavrin";

  // Constants (set by start-up).
  std::int16_t kitTrue = 0;
  std::string crlf;
  std::array<std::string, 3> boolText;

  // The host's command line.
  std::string doorPath;
  std::int16_t nodeNumber = 0;
  std::int16_t handshakeType = 0;
  std::int16_t debugMode = 0;
  std::int16_t forceColourCrtc = 0;

  // The current colour: read it; setColour (output.h) writes it.
  std::int16_t currentForeground = 0;
  std::int16_t currentBackground = 0;
  std::int16_t currentBlink = 0;

  // TAVRIN.DAT and NODEn.DAT. Directories end in '/'.
  std::string hostPath = std::string(31, ' ');
  std::string kitDataPath = std::string(31, ' ');
  std::array<std::string, 4> configTexts;  // lines 3-6: widths 30, 15, 15, 30
  std::int16_t configLoaded = 0;
  std::int16_t commIrq = 0;

  // The host's drop file INFO.n. fairyFlag and timeLeft are written back at an orderly exit.
  std::string dropFilePath;
  std::int16_t playerRecordNumber = 0;
  std::int16_t ansiMode = 0;
  std::int16_t ripMode = 0;
  std::int16_t fairyFlag = 0;
  std::int16_t timeLeft = 0;  // minutes left; the kit counts it down (written back as 0-999)
  std::string dropPlayerName = std::string(30, ' ');
  std::string dropText7 = std::string(30, ' ');
  std::string dropText8 = std::string(30, ' ');
  std::int16_t commPort = 0;
  std::int32_t commBaud = 0;
  std::int32_t commBaudOverride = 0;
  std::int16_t fossilMode = 0;

  // The caller as the drop file tells of them, whichever kind it was (caller.h).
  CallerDetails caller;

  // The caller. The record is written back at an orderly exit, with this visit's changes.
  PlayerRecord record;
  std::string playerFilePath;
  std::string playerName;  // the record's name, back-quote codes translated (colour sequences with ANSI)
  std::string playerPlainName;  // the record's name as it reads: codes taken out, blanks trimmed
  std::string statusLineName = std::string(50, ' ');
  std::int16_t localMode = 0;

  // The inactivity limit, its warning, and the least minutes a visit goes on with.
  TimeRules timeRules;

  // Files open by number (openWithRetry); every one is closed on the way out.
  FileTable files;

  // The program's uniform generator, r in [0, 1): one engine a run, seeded at its first
  // draw from the operating system's entropy, never from the clock (a seed a caller can
  // time is no chance). Tests may replace `uniform`, or give the engine a fixed seed.
  std::mt19937 randomEngine;
  bool randomSeeded = false;
  std::function<double()> uniform;
  void seedRandom(std::uint32_t seed) {
    randomEngine.seed(seed);
    randomSeeded = true;
  }
  // Throws KitError 57 (device I/O error) when the system gives no entropy.
  void seedRandomFromEntropy();

  // Run once on every way out, before the record and drop file are written back: the
  // door saves its own files here (on F3, F4, a lost carrier, the time limits, a fatal
  // error); `WayOut` says which. It cannot stop the way out: what it throws is logged and
  // passed over, and a way out it asks for itself is the one already under way.
  std::function<void(Session&, const WayOut&)> onWayOut;

  // The kit's rooms (private to the kit: their types are complete only in src/kit/).
  detail::OutputRoom& output;
  detail::KeyRoom& keys;
  detail::TimeRoom& time;
  detail::LineRoom& line;
  detail::ExitRoom& exit;
};

}  // namespace tavrin
