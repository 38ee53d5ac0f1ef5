/*
 * Keeps one write-back as a checksummed text entry in a journal file, and later uses an entry
 * found there to finish or undo that write-back. NodeJournal's constructor locks the file, settles
 * and empties what it finds; note() then stores the present entry and clear() takes it out.
 * recoverJournalAt and judgeJournalAt reach the same settle() by way of settleText, the first with
 * act true, the second with act false so that nothing is changed. The journal is emptied only
 * after settle() has returned, so an error or a stop on the way leaves the entry to be settled
 * again.
 */
#include "kit/files/writeback_journal.h"

#include <cstdio>

#include "platform/files.h"
#include "tavrin/errors.h"

namespace tavrin {

namespace {

constexpr std::string_view kHeading = "TAVRIN WRITE-BACK 1\n";
constexpr int kRecordWaitMs = 2000;

// FNV-1a in 64 bits: each byte is xored in before the multiplication, which wraps modulo 2^64. It
// is there to tell a torn or altered entry from a whole one.
std::uint64_t checksum(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Without the cast a byte above 0x7f would be sign-extended where char is signed, and the sum
    // would differ between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The length counts bytes, so a value may itself hold newlines or NULs, as record bytes can. The
// name "node" with the value "12" becomes "node 2\n12\n".
void field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ' ';
  out += std::to_string(value.size());
  out += '\n';
  out.append(value);
  out += '\n';
}

// Reads "name length\n" + value + "\n" at `at`; false when the text is not that.
bool takeField(std::string_view text, std::size_t& at, std::string_view name, std::string& value) {
  // `at` never passes the end of the text, because it moves only after the bounds check below;
  // substr therefore cannot throw here. On false, `at` and `value` are as they were.
  if (text.substr(at, name.size()) != name || at + name.size() >= text.size() || text[at + name.size()] != ' ')
    return false;
  std::size_t p = at + name.size() + 1;
  const std::size_t end = text.find('\n', p);
  // One to nine digits are taken, so the length is at most 999,999,999 and the sums below cannot
  // overflow.
  if (end == std::string_view::npos || end == p || end - p > 9) return false;
  std::size_t length = 0;
  for (; p < end; ++p) {
    if (text[p] < '0' || text[p] > '9') return false;
    length = length * 10 + static_cast<std::size_t>(text[p] - '0');
  }
  // The value and its closing newline must both be there. For "node 2\n12\n" read from 0, end is
  // 6, the value lies at 7 and 8, the newline at 9, and `at` becomes 10.
  if (end + 1 + length + 1 > text.size() || text[end + 1 + length] != '\n') return false;
  value.assign(text.substr(end + 1, length));
  at = end + 1 + length + 1;
  return true;
}

bool takeNumber(std::string_view text, std::size_t& at, std::string_view name, std::int64_t& value) {
  std::string digits;
  // Eighteen digits always fit in 64 signed bits, so stoll cannot throw. A minus sign is refused,
  // and so is an empty value.
  if (!takeField(text, at, name, digits) || digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoll(digits);
  return true;
}

bool regularFileAt(const std::string& path) { return plainFileAt(path); }

// Bytes past the end of the file read as zero.
std::string wholeRecord(std::string bytes, std::size_t length) {
  bytes.resize(length, '\0');
  return bytes;
}

// The drop file's fourteen lines as the door reads them, each ended CR LF ("" when it
// cannot be read whole).
std::string textAt(const std::string& path) {
  try {
    File file = File::open(path, OpenKind::Input);
    std::string text, line;
    // Lines are joined again with CR LF, so the result equals a journalled text only if that text
    // has the same endings. Anything after the fourteenth line plays no part in the comparison.
    for (int i = 0; i < 14; ++i) {
      if (!file.readLine(line)) return "";
      text += line + "\r\n";
    }
    return text;
  } catch (const KitError&) {
    return "";
  }
}

// Whether the rename, the point of no return, was made: the temporary is still there
// (not made), INFO.n holds the new text (made), holds the old text (not made, the
// temporary lost); anything else is the host's newer file over a rename made.
bool renameMade(const JournalEntry& e) {
  // With no drop file to rename there is nothing to wait for: the record alone is always carried
  // forward.
  if (e.target.empty()) return true;
  if (regularFileAt(e.temporary)) return false;
  const std::string now = textAt(e.target);
  if (now == e.newText) return true;
  return now != e.oldText;
}

// Each byte is the old one or the new one: this write-back's, whole or torn.
bool fromThisWriteBack(const std::string& now, const std::string& old, const std::string& fresh) {
  if (now.size() != fresh.size()) return false;
  // With old "AAAA" and new "AABB", "AABA" is a torn write of ours, while "AACA" holds a byte from
  // elsewhere. Where the old record is shorter, its missing bytes count as zero.
  for (std::size_t i = 0; i < now.size(); ++i)
    if (now[i] != fresh[i] && now[i] != (i < old.size() ? old[i] : '\0')) return false;
  return true;
}

// Brings both files to one visit (act), or only says which way it would go.
Recovery settle(const JournalEntry& e, bool act) {
  Recovery r;
  r.node = e.node;
  // The direction is settled before the temporary is removed, since its presence is the first
  // evidence renameMade goes by.
  const bool forward = renameMade(e);
  if (!forward && regularFileAt(e.temporary)) {
    // When only looking, the temporary is listed as one that would go; when acting, it is listed
    // only if it really went.
    if (!act) {
      r.removed.push_back(e.temporary);
    } else if (removeUnlessInUse(e.temporary) == Leftover::Removed) {
      r.removed.push_back(e.temporary);
    }
  }
  // The outcome stays Nothing here, so the log gets at most the line about the removed temporary.
  if (e.players.empty()) return r;  // only a drop file's rewrite: one rename, whole or not made
  r.forward = forward;
  const auto length = e.newBytes.size();
  File file = File::open(e.players, act ? OpenKind::RandomAccess : OpenKind::Binary);
  // The lock comes before the size and the bytes are read, so that what is judged below is still
  // what gets overwritten.
  if (act) file.lockRange(e.offset, static_cast<std::int64_t>(length), kRecordWaitMs);
  const std::int64_t size = file.size();
  // With offset 300, a file of 300 bytes has no such record; one of 310 has ten bytes of it, and
  // the rest are read as zero.
  const bool absent = size <= e.offset;
  const std::string now = absent ? std::string() : wholeRecord(file.readUncached(e.offset, length), length);
  const std::string old = e.oldBytes.empty() ? std::string(length, '\0') : e.oldBytes;
  // A record that was past the end has no old bytes to compare, so the file's length decides
  // whether it is still as before.
  const bool isOld = e.oldBytes.empty() ? absent || (size <= e.oldLength) : now == e.oldBytes;
  const bool isNew = !absent && now == e.newBytes;
  const bool ours = absent || fromThisWriteBack(now, old, e.newBytes);
  // The record is already on the side it should be on, so nothing is written; settling the same
  // entry a second time ends here.
  if ((forward && isNew) || (!forward && isOld)) {
    r.outcome = forward ? Recovery::Outcome::Finished : Recovery::Outcome::Undone;
    return r;
  }
  // A byte that is neither old nor new means someone else's data, which neither direction may
  // overwrite.
  if (!ours) {
    r.outcome = Recovery::Outcome::LeftAsItIs;
    return r;
  }
  r.outcome = forward ? Recovery::Outcome::Finished : Recovery::Outcome::Undone;
  if (!act) return r;
  // What remains is a torn record or one wholly on the other side. Forward writes the new bytes;
  // backward cuts the file to its old length if the record was past the end, or else puts the old
  // bytes back.
  if (forward) file.writeAt(e.offset, e.newBytes);
  else if (e.oldBytes.empty()) file.truncateTo(e.oldLength);
  else file.writeAt(e.offset, e.oldBytes);
  // This must reach the disk before returning, because the callers empty the journal next and the
  // entry would no longer be there to repeat the work.
  file.sync();
  return r;
}

Recovery settleText(std::string_view text, int node, bool act) {
  const auto entry = decodeJournal(text);
  // The entry's own node cannot be relied on when it does not decode, so the caller's number is
  // reported. The callers that act empty the journal in this case too.
  if (!entry) {
    Recovery r;
    r.node = node;
    r.outcome = Recovery::Outcome::SetAside;
    r.lookAround = true;
    return r;
  }
  return settle(*entry, act);
}

// Length zero is the mark for no entry. The file itself stays, so a lock held on it goes on
// covering the same file.
void emptyJournal(File& file) {
  file.truncateTo(0);
  file.sync();
}

}  // namespace

// "/door" and "/door/" both give "/door/JOURNAL.3" for node 3; an empty directory gives the bare
// name.
std::string journalPathFor(std::string_view doorDir, int node) {
  std::string path(doorDir);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "JOURNAL." + std::to_string(node);
}

// decodeJournal takes the fields in exactly this order and by these names, so the two must be
// changed together.
std::string encodeJournal(const JournalEntry& e) {
  std::string out(kHeading);
  field(out, "node", std::to_string(e.node));
  field(out, "players", e.players);
  field(out, "offset", std::to_string(e.offset));
  field(out, "length", std::to_string(e.oldLength));
  field(out, "old", e.oldBytes);
  field(out, "new", e.newBytes);
  field(out, "target", e.target);
  field(out, "temporary", e.temporary);
  field(out, "was", e.oldText);
  field(out, "text", e.newText);
  // Sixteen hex digits and the closing NUL. The sum covers everything before the "end" field, the
  // heading included.
  char sum[17];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(checksum(out)));
  field(out, "end", sum);
  return out;
}

std::optional<JournalEntry> decodeJournal(std::string_view text) {
  if (text.substr(0, kHeading.size()) != kHeading) return std::nullopt;
  JournalEntry e;
  std::size_t at = kHeading.size();
  std::int64_t node = 0;
  if (!takeNumber(text, at, "node", node) || node > 65535 || !takeField(text, at, "players", e.players) ||
      !takeNumber(text, at, "offset", e.offset) || !takeNumber(text, at, "length", e.oldLength) ||
      !takeField(text, at, "old", e.oldBytes) || !takeField(text, at, "new", e.newBytes) ||
      !takeField(text, at, "target", e.target) || !takeField(text, at, "temporary", e.temporary) ||
      !takeField(text, at, "was", e.oldText) || !takeField(text, at, "text", e.newText))
    return std::nullopt;
  e.node = static_cast<int>(node);
  const std::size_t body = at;
  std::string sum;
  // Text after the "end" field is refused as well, so the remains of a longer, earlier entry
  // cannot pass as part of this one.
  if (!takeField(text, at, "end", sum) || at != text.size()) return std::nullopt;
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(checksum(text.substr(0, body))));
  if (sum != expected) return std::nullopt;
  // settle() compares and writes with the new record's length, so old bytes must be absent or just
  // as long, even when the sum is right.
  if (!e.players.empty() && (e.newBytes.empty() || (!e.oldBytes.empty() && e.oldBytes.size() != e.newBytes.size())))
    return std::nullopt;
  return e;
}

std::vector<std::string> recoveryNotices(const Recovery& r) {
  std::vector<std::string> lines;
  const std::string node = std::to_string(r.node);
  const std::string earlier = "the way out of an earlier visit on node " + node + " was cut short";
  const std::string drop = "INFO." + node;
  switch (r.outcome) {
    case Recovery::Outcome::Finished:
      lines.push_back(earlier + "; its write-back is now finished: PLAYER.DAT and " + drop + " both hold that visit");
      break;
    case Recovery::Outcome::Undone:
      lines.push_back(earlier + "; its write-back is now undone: PLAYER.DAT and " + drop +
                      " are both as they were before that visit");
      break;
    case Recovery::Outcome::LeftAsItIs:
      lines.push_back(earlier + "; the caller's record in PLAYER.DAT was written since by another program and is left as it is (" +
                      drop + (r.forward ? " holds that visit)" : " is as it was before that visit)"));
      break;
    case Recovery::Outcome::SetAside:
      lines.push_back(earlier + " before its journal was whole; neither PLAYER.DAT nor " + drop + " had been touched");
      break;
    case Recovery::Outcome::Nothing:
    case Recovery::Outcome::InUse:
      break;
  }
  // These lines are added whatever the outcome, so an entry that was only a drop file's rewrite is
  // still logged.
  for (const auto& path : r.removed)
    lines.push_back("removed " + path + ", left by a door that ended before its drop file was written back");
  return lines;
}

NodeJournal::NodeJournal(std::string path, int node, int waitMs) : path_(std::move(path)) {
  leftover_.node = node;
  try {
    // Asked before the open, which creates a missing file. Only a new name needs its directory
    // synced, and a failure of that sync does not stop the journal from being used.
    const bool existed = fileExists(path_);
    file_ = File::open(path_, OpenKind::RandomAccess);
    if (!file_.writable()) throw KitError{err::kPermissionDenied, true};
    file_.lockRange(0, 0, waitMs);
    if (!existed) {
      try {
        syncDirectoryOf(path_);
      } catch (const KitError&) {
      }
    }
  } catch (const KitError& e) {
    // No KitError leaves the constructor: with usable_ still false, note() does nothing and
    // clear() has nothing to empty.
    failure_ = e.number;
    file_.close();
    return;
  }
  // What a dead door left is brought to an end first; one that cannot be stays for the
  // next door, untouched.
  try {
    const std::int64_t size = file_.size();
    if (size > 0) {
      // At most 1,048,576 bytes are read, so a damaged, huge file cannot fill the memory.
      const std::string text = file_.readAt(0, static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 20)));
      leftover_ = settleText(text, node, true);
      emptyJournal(file_);
    }
  } catch (const KitError& e) {
    // The error came before the journal was emptied or while it was; kept_ makes sure that clear()
    // leaves it alone.
    failure_ = e.number;
    kept_ = true;
    return;
  }
  usable_ = true;
}

// An ordinary end empties the journal here. A killed door never gets this far, and that is how its
// entry stays behind.
NodeJournal::~NodeJournal() { clear(); }

void NodeJournal::note(const JournalEntry& e, bool durable) {
  if (!usable_) return;
  try {
    const std::string text = encodeJournal(e);
    // The new text goes over the old and the file is then cut to fit, since decodeJournal refuses
    // a leftover tail.
    file_.writeAt(0, text);
    file_.truncateTo(static_cast<std::int64_t>(text.size()));
    noted_ = true;
    if (durable) {
      file_.sync();
      durable_ = true;
    }
  } catch (const KitError& ex) {
    // Done without from here: what went in is taken out again.
    failure_ = ex.number;
    try {
      file_.truncateTo(0);
    } catch (const KitError&) {
    }
    usable_ = false;
    noted_ = false;
  }
}

void NodeJournal::clear() noexcept {
  // An entry that was never noted, or is to be kept, is not touched; after an explicit clear() the
  // destructor finds noted_ false and does nothing.
  if (!noted_ || kept_ || !file_.isOpen()) return;
  noted_ = false;
  try {
    file_.truncateTo(0);
    // An entry that was never synced needs no synced removal, which spares the disk a wait.
    if (durable_) file_.sync();
  } catch (const KitError&) {
  }
  durable_ = false;
}

Recovery recoverJournalAt(const std::string& path, int node, int waitMs) {
  Recovery r;
  r.node = node;
  if (!fileExists(path)) return r;
  File file = File::open(path, OpenKind::RandomAccess);
  if (!file.writable()) throw KitError{err::kPermissionDenied, true};
  try {
    file.lockRange(0, 0, waitMs);
  } catch (const KitError& e) {
    // Only a refused lock is read as a live door; any other error goes to the caller, unlike in
    // NodeJournal, which records it.
    if (e.number != err::kPermissionDenied) throw;
    r.outcome = Recovery::Outcome::InUse;
    return r;
  }
  const std::int64_t size = file.size();
  if (size == 0) return r;
  r = settleText(file.readAt(0, static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 20))), node, true);
  // Not reached when settling throws, so the entry waits for the next attempt.
  emptyJournal(file);
  return r;
}

Recovery judgeJournalAt(const std::string& path, int node) {
  Recovery r;
  r.node = node;
  if (!fileExists(path)) return r;
  File file = File::open(path, OpenKind::Binary);
  const std::int64_t size = file.size();
  if (size == 0) return r;
  if (inUseByAnother(path)) {
    r.outcome = Recovery::Outcome::InUse;
    return r;
  }
  // With act false the outcome tells what a recovery would do, not what has been done.
  return settleText(file.readAt(0, static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 20))), node, false);
}

}  // namespace tavrin
