#pragma once
// The way out's journal: JOURNAL.<node> in the door's directory. Before the caller's record
// is written, the door puts there, synced, the record's old and new bytes and the drop
// file's rewrite (the temporary's name, the old and new text), so a door killed or a
// machine cut off at any point of the write-back leaves what the node's next door (or
// `parwick-admin new-period`) needs to bring PLAYER.DAT and INFO.n to the same visit.
// The rename of the drop file's temporary is the write-back's point of no return: before
// it the write-back is undone, after it finished. A live door holds a lock on its journal
// for its whole way out, so what another finds there unlocked is a dead door's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/files.h"

namespace tavrin {

std::string journalPathFor(std::string_view doorDir, int node);

struct JournalEntry {
  int node = 0;
  // The record's part; `players` empty when the visit writes nothing in the record.
  std::string players;           // PLAYER.DAT, an absolute path
  std::int64_t offset = 0;
  std::int64_t oldLength = 0;    // the file's length before (a record past its end)
  std::string oldBytes;          // empty when the record was past the end
  std::string newBytes;
  // The drop file's part; `target` empty when INFO.n is left alone.
  std::string target, temporary;  // absolute paths
  std::string oldText, newText;
};
std::string encodeJournal(const JournalEntry& e);
// Nothing unless the text is one whole entry (a journal cut off mid-write is none).
std::optional<JournalEntry> decodeJournal(std::string_view text);

struct Recovery {
  enum class Outcome {
    Nothing,     // no interrupted write-back
    Finished,    // both files now hold the interrupted visit
    Undone,      // both files are as they were before it
    LeftAsItIs,  // the record was written since by another program: not touched
    SetAside,    // a journal cut off before it was whole: neither file had been touched
    InUse,       // a live door holds the journal: its write-back is under way
  };
  Outcome outcome = Outcome::Nothing;
  int node = 0;
  bool forward = false;                    // LeftAsItIs: INFO.n holds the interrupted visit
  std::vector<std::string> removed;        // temporaries removed
  bool lookAround = false;                 // the temporary's name was lost: look for leftovers
};
// The log lines a recovery calls for (none for Nothing and InUse).
std::vector<std::string> recoveryNotices(const Recovery& r);

// The node's journal for one way out: opened (created when missing) and locked within
// waitMs, a dead door's entry in it recovered first. One that cannot be had or written (a
// full disk, a file-size limit, another door of the node holding it) is done without: the
// write-back goes on as it would without a journal, and failure() says why.
class NodeJournal {
 public:
  NodeJournal(std::string path, int node, int waitMs);
  std::int16_t failure() const { return failure_; }
  ~NodeJournal();
  NodeJournal(const NodeJournal&) = delete;
  NodeJournal& operator=(const NodeJournal&) = delete;

  const Recovery& leftover() const { return leftover_; }
  // The entry, replacing any before it; synced when durable.
  void note(const JournalEntry& e, bool durable);
  // Emptied (synced after a durable entry); kept for the next door when kept().
  void clear() noexcept;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  File file_;
  Recovery leftover_;
  std::int16_t failure_ = 0;
  bool usable_ = false, noted_ = false, durable_ = false, kept_ = false;
};

// A dead door's entry in the journal at path recovered, and the journal emptied; InUse
// when a live door still holds it after waitMs.
Recovery recoverJournalAt(const std::string& path, int node, int waitMs);
// What recoverJournalAt would do now, only looked at (nothing written, no lock kept).
Recovery judgeJournalAt(const std::string& path, int node);

struct Session;
// Start-up's step, once TAVRIN.DAT is read and before the drop file is: the node's journal
// found, and an interrupted write-back in it brought to an end and logged.
void recoverInterruptedWayOut(Session& s);
// What it found, logged now unless the log has taken it already.
void logPendingNotices(Session& s);

}  // namespace tavrin
