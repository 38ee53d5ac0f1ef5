#pragma once
// The session: the kit's shared state for one caller's visit. Each room owns its piece.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kit/comm/comm.h"
#include "tavrin/player_record.h"
#include "tavrin/shared_files.h"
#include "kit/output/screen.h"
#include "tavrin/clock.h"
#include "tavrin/console.h"

namespace tavrin {

// A way out under way, as the way-out hooks see it: writeBack 1 for an orderly way out
// (leaving, F3, the time limits, carrier loss), 0 for a fatal one; the fatal or
// carrier-loss message when there is one ("" for exitToHost called by the door itself).
struct WayOut {
  std::int16_t writeBack = 0;
  std::string message;
};

struct Session : private ScreenEvents {
  Session(Clock& clock, LocalConsole& console);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Clock& clock;
  LocalConsole& console;

  // The door's identity (set by the game before start-up), fixed-width 30 and 10.
  std::string doorName = std::string(30, ' ');
  std::string doorVersion = std::string(10, ' ');
  // The two lines shown on the local screen only at start-up; empty: the kit's own.
  std::vector<std::string> banner;
  // Names the program in the notices it leaves on standard error ("name: ...").
  std::string programName = "tavrin";

  // Constants (start-up step 2).
  std::int16_t kitTrue = 0;
  std::string crlf;
  std::array<std::string, 3> boolText;

  // Command line.
  std::string doorPath;
  std::int16_t nodeNumber = 0;
  std::int16_t handshakeType = 0;
  std::int16_t debugMode = 0;
  std::int16_t forceColourCrtc = 0;

  // Current colour, written only by setColour.
  std::int16_t currentForeground = 0;
  std::int16_t currentBackground = 0;
  std::int16_t currentBlink = 0;
  // What the colour-sequence builder believes the terminal has.
  std::int16_t lastBlinkSent = 0;
  std::int16_t lastBackgroundSent = 0;

  // The local screen emulation.
  LocalScreen screen;

  // Kit configuration and node file.
  std::string hostPath = std::string(31, ' ');
  std::string kitDataPath = std::string(31, ' ');
  std::array<std::string, 4> configTexts;  // lines 3-6: widths 30, 15, 15, 30
  std::int16_t configLoaded = 0;
  std::int16_t commIrq = 0;

  // Drop file.
  std::string dropFilePath;
  std::int16_t playerRecordNumber = 0;
  std::int16_t ansiMode = 0;
  std::int16_t ripMode = 0;
  std::int16_t fairyFlag = 0;
  std::int16_t timeLeft = 0;
  std::string dropPlayerName = std::string(30, ' ');
  std::string dropText7 = std::string(30, ' ');
  std::string dropText8 = std::string(30, ' ');
  std::int16_t commPort = 0;
  std::int32_t commBaud = 0;
  std::int32_t commBaudOverride = 0;
  std::int16_t fossilMode = 0;

  // The caller.
  PlayerRecord record;
  std::string playerFilePath;
  std::string playerName;
  std::string statusLineName = std::string(50, ' ');
  std::int16_t localMode = 0;
  // The caller's record has been loaded and matched the drop file: only from then on has
  // the visit anything to write back.
  bool recordLoaded = false;

  // Error routine.
  std::int16_t fileRetryCount = 0;
  std::int16_t fileRetryFlag = 0;

  // Time limits and status line.
  std::int16_t lastTimeLeft = 0;
  std::int32_t expiryMinute = 0;  // 32 bits: large minute counts from a drop file cannot overflow
  bool expiryFixed = false;       // the first updateTimeLeft of a run always fixes the expiry
  // The caller's minutes are counted on the monotonic clock, so a step of the wall clock
  // (daylight saving, a clock set by hand) never moves them: minute boundaries fall every
  // 60 s from the local minute the first updateTimeLeft saw begin.
  std::int64_t minuteGridStart = 0;  // monotonic ms at which that local minute began
  std::int32_t minuteGridFirst = 0;  // its minute of day
  std::int16_t statusTimeLeft = 0;
  std::string statusText;
  std::int16_t cursorParked = 0;
  std::string keyBuffer;
  std::deque<std::string> heldKeys;  // local keys a pause found waiting, oldest first

  // The caller's line and the open files.
  Comm comm;
  FileTable files;

  // The way out: once begun, nothing re-enters it.
  bool exitStarted = false;       // exitToHost has begun
  bool writeBackDone = false;     // past exitToHost's write-back step
  bool terminating = false;       // terminateWithMessage has begun
  bool fatalExit = false;         // a way out without write-back has begun: nothing takes it over
  bool writingErrorLog = false;   // terminateWithMessage is appending its log line
  bool carrierHandlerRan = false;
  // The terminal detection set the caller's scroll region and origin mode: the way out
  // resets them, so the host draws where it means to.
  bool callerModesSet = false;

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

  // How the caller is reached, once start-up has read the drop file. The program's entry
  // uses it to give the door its local console (local and serial mode) or none (driver).
  enum class LineMode { Local, Driver, Serial };
  std::function<void(LineMode)> onLineModeKnown;
  std::optional<LineMode> lineMode;  // empty until the drop file has been read
  // Serial mode on the very terminal the door was started on (a host on a getty-style
  // line): that terminal is the caller's, so the door has no local screen there.
  bool ownTerminalIsLine = false;
  // A SysOp key pressed while a send waited for room, to be served once it has returned.
  int stalledSysOpKey = 0;

  // A way out about to begin: terminateWithMessage (its message) or exitToHost (an empty
  // message). A hook that throws keeps the way out from running at all, so a reader can be
  // tried, as `parwick-admin check` does, without logging or writing back anything.
  std::function<void(const WayOut&)> beforeWayOut;

  // Run once on every way out, before the record and drop file are written back: the
  // door saves its own files here (on F3, F4, a lost carrier, the time limits, a fatal
  // error). It cannot stop the way out: what it throws is passed over, and a way out it
  // asks for itself is the one already under way.
  std::function<void(Session&, const WayOut&)> onWayOut;
  bool inWayOutHook = false;   // onWayOut runs
  std::string wayOutMessage;   // terminateWithMessage's, for onWayOut

  // The line a fatal message leaves for a person at the terminal on standard error,
  // written once the local screen has been given back.
  std::string standardErrorNotice;
  // The failure's line goes to standard error of any kind (a BBS keeps its doors' standard
  // error in a log of its own), not only to a terminal: set for a door that has no screen.
  bool noticeOnAnyStandardError = false;
  // Why a fatal failure happened, said after its message there ("" when the message is all).
  std::string standardErrorDetail;

  // Shows the grid on the sysop's console (before every wait, and now and then while busy).
  void refreshLocal() {
    console.render(screen.image());
    lastRefreshMs = clock.monotonicMillis();
  }
  std::int64_t lastRefreshMs = 0;  // on the monotonic clock

 private:
  void beep() override;
  void reportToCaller(std::string_view bytes) override;
};

}  // namespace tavrin
