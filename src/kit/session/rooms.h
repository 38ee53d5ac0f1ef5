#pragma once
// The kit's own state for one visit, grouped by the room that owns it. Complete only
// inside the kit (and its tests and tools): a door sees these as names only, through
// Session's references s.output, s.keys, s.time, s.line and s.exit.
#include <cstdint>
#include <deque>
#include <map>
#include <vector>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kit/comm/comm.h"
#include "kit/output/screen.h"
#include "platform/files.h"
#include "tavrin/console.h"
#include "tavrin/keys.h"
#include "tavrin/session.h"

namespace tavrin {

// How the caller is reached, once start-up has read the drop file.
enum class LineMode { Local, Driver, Serial };

namespace detail {

// Output: the local screen emulation, the sysop's console, what the terminal was sent.
struct OutputRoom {
  explicit OutputRoom(LocalConsole& c) : console(c) {}
  LocalConsole& console;
  LocalScreen screen;
  // What the colour-sequence builder believes the terminal has.
  std::int16_t lastBlinkSent = 0;
  std::int16_t lastBackgroundSent = 0;
  std::int64_t lastRefreshMs = 0;  // the console last drawn, on the monotonic clock
};

// Input: keys typed ahead, and local keys a pause found waiting (oldest first).
struct KeyRoom {
  std::string keyBuffer;
  std::deque<std::string> heldKeys;
  // Bytes read from the caller's line and not yet given as keys (a byte that ended an
  // escape sequence it was not part of), oldest first.
  std::deque<unsigned char> lineBytes;
  // An escape sequence being read, and when its ESC came (monotonic ms).
  std::string sequence;
  std::int64_t sequenceSince = 0;
  bool afterCr = false;  // a LF or NUL right after CR belongs to its Enter
  // The caller's minutes left when the wait began, moved by F1 and F2: the idle measure.
  std::int16_t idleReference = 0;
  bool inactivityWarned = false;
  // When the heap's free pages last went back to the system before a long wait (monotonic ms).
  std::int64_t freedMemoryAt = std::numeric_limits<std::int64_t>::min() / 2;
  // The SysOp keys by scan code. atOnce: served at once also while a send waits for room;
  // endsVisit: the send gives up what it holds first.
  struct SysOpKey {
    std::function<void(Session&)> action;
    bool atOnce = false;
    bool endsVisit = false;
  };
  std::map<int, SysOpKey> sysOpKeys;
  bool sysOpKeysReady = false;
  std::vector<std::pair<Key, std::function<void(Session&)>>> hotKeys;
};

// Time limits and the status line.
struct TimeRoom {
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
};

// The caller's line.
struct LineRoom {
  Comm comm;
  std::optional<LineMode> lineMode;  // empty until the drop file has been read
  // Driver mode's descriptors: standard I/O, or the caller's socket the BBS left open (or
  // the door connected to) as both.
  int callerIn = 0;
  int callerOut = 1;
  // A door started straight by a BBS: the drop file the command line named (-D), and
  // whether the node came from the command line (it wins over the file's).
  std::string dropFileArgument;
  bool nodeFromCommandLine = false;
  // The loopback TCP port the command line names for the door to connect to, 0 for none.
  std::int32_t connectPort = 0;
  // Runs once the drop file has told the line mode: runDoor gives the door its local
  // console there (local and serial mode) or none (driver mode).
  std::function<void(LineMode)> onLineModeKnown;
  // Serial mode on the very terminal the door was started on (a host on a getty-style
  // line): that terminal is the caller's, so the door has no local screen there.
  bool ownTerminalIsLine = false;
  // A SysOp key pressed while a send waited for room, to be served once it has returned.
  int stalledSysOpKey = 0;
  // The terminal detection set the caller's scroll region and origin mode: the way out
  // resets them, so the host draws where it means to.
  bool callerModesSet = false;
};

// The ways out and the error routine: once begun, nothing re-enters a way out.
struct ExitRoom {
  // The caller's record has been loaded and matched the drop file: only from then on has
  // the visit anything to write back.
  bool recordLoaded = false;
  std::int16_t fileRetryCount = 0;
  std::int16_t fileRetryFlag = 0;
  bool exitStarted = false;       // exitToHost has begun
  bool writeBackDone = false;     // past exitToHost's write-back step
  bool terminating = false;       // terminateWithMessage has begun
  bool fatalExit = false;         // a way out without write-back has begun: nothing takes it over
  bool writingErrorLog = false;   // terminateWithMessage is appending its log line
  bool carrierHandlerRan = false;
  bool inWayOutHook = false;      // the door's onWayOut runs
  std::string wayOutMessage;      // terminateWithMessage's, for the way-out hook
  std::optional<WayOutReason> wayOutReason;  // why, once known (the first to know says)
  // A way out about to begin: terminateWithMessage (its message) or exitToHost (an empty
  // message). A hook that throws keeps the way out from running at all, so a reader can be
  // tried, as `parwick-admin check` does, without logging or writing back anything.
  std::function<void(const WayOut&)> beforeWayOut;
  // The line a fatal message leaves for a person at the terminal on standard error,
  // written once the local screen has been given back.
  std::string standardErrorNotice;
  // Why a fatal failure happened, said after its message there ("" when the message is all).
  std::string standardErrorDetail;
  // The failure's line goes to standard error of any kind (a BBS keeps its doors' standard
  // error in a log of its own), not only to a terminal: set for a door that has no screen.
  bool noticeOnAnyStandardError = false;
  // Which drop file start-up read: only INFO.n is written back.
  DropKind dropKind = DropKind::Info;
  // The drop file as start-up read it: a way out finds it replaced when this differs.
  std::optional<FileIdentity> dropIdentity;
  std::string dropTextRead;  // its first fourteen lines, each with CR LF
  // The record as start-up read it: the write-back carries only the difference. A record
  // never loaded is written back whole.
  std::optional<PlayerRecord> loadedRecord;
  // The node's way-out journal (an absolute path, set at start-up), and whether start-up
  // brings an interrupted write-back found there to an end (`check` only looks).
  std::string journalPath;
  bool recoverWriteBacks = true;
  // Start-up's notices of such a write-back, logged with the first line the log takes
  // after them, once the door knows its log (at start-up's end at the latest).
  std::vector<std::string> pendingNotices;
  // A dead door's journal lost its temporary's name: the way out looks for leftovers.
  bool lookForLeftovers = false;
  // The write-back: begun, finished, and whether the line had dropped before it began.
  bool writeBackBegan = false;
  bool writeBackFinished = false;
  bool hungUpBeforeWriteBack = false;
  bool hangUpNoted = false;
};

struct KitState final : private ScreenEvents {
  KitState(Session& s, LocalConsole& console);
  OutputRoom output;
  KeyRoom keys;
  TimeRoom time;
  LineRoom line;
  ExitRoom exit;

 private:
  void beep() override;
  void reportToCaller(std::string_view bytes) override;
  Session& session_;
};

}  // namespace detail

// Shows the grid on the sysop's console (before every wait, and now and then while busy).
void refreshLocal(Session& s);
// While a long send goes on (or waits for room): the grid shown at most every
// kSendRefreshMs. Gives the monotonic time of the next refresh due, 0 when it just drew.
inline constexpr std::int64_t kSendRefreshMs = 50;
std::int64_t refreshDuringSend(Session& s);

}  // namespace tavrin
