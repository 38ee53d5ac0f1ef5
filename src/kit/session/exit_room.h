#pragma once
// The way-out room: the ways out, the error routine and the write-back's state.
// Private to the kit: a door sees it as s.exit, a name only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tavrin/session.h"

namespace tavrin {

namespace detail {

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

}  // namespace detail

}  // namespace tavrin
