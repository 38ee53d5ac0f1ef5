#include "tavrin/record_update.h"
#include "kit/session/exit_room.h"

#include <string>

#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/shared_files.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

// The record's file, closed however the transaction ends.
struct OpenRecordFile {
  Session& s;
  int number = 0;
  ~OpenRecordFile() {
    if (number > 0) s.files.close(number);
  }
};

}  // namespace

bool updateRecord(Session& s, const std::function<bool(PlayerRecord&)>& change) {
  // Before start-up has the caller's record there is no record to change.
  if (!s.exit.recordLoaded || s.playerRecordNumber < 1) throw KitError{err::kIllegalFunctionCall};
  const std::int64_t offset = (std::int64_t{s.playerRecordNumber} - 1) * kPlayerRecordLength;
  OpenRecordFile open{s, s.files.freeFile()};
  openWithRetry(s, s.playerFilePath, open.number, OpenKind::RandomAccess, kPlayerRecordLength, true);
  File& file = s.files[open.number];
  // Another node's transaction or write-back of the record is waited for.
  file.lockRange(offset, kPlayerRecordLength, kRecordUpdateWaitMs);
  // What the file holds now, also when a door on another machine wrote it: a cached page
  // would bring back the purse as it was before that machine's spend.
  const bool present = file.freshIdentity().size >= offset + kPlayerRecordLength;
  std::string bytes = file.readUncached(offset, kPlayerRecordLength);
  bytes.resize(kPlayerRecordLength, '\0');
  const std::string_view view(bytes);
  const PlayerRecord loaded = s.exit.loadedRecord.value_or(s.record);
  const PlayerRecord onDisk = present ? decodePlayerRecord(view.substr(0, kPlayerKeyLength), view.substr(kPlayerKeyLength))
                                      : loaded;
  if (!present || upperAscii(trimRight(onDisk.name)) != upperAscii(trimRight(loaded.name))) {
    s.files.close(open.number);
    open.number = 0;
    terminateWithMessage(s, 0, "Varn PLAYER.DAT Corrupt!!!, Terminating...");
  }
  for (const std::string& note : mergeClips(loaded, s.record, onDisk))
    logNotice(s, "The caller's record at a transaction: " + note);
  const PlayerRecord current = mergeVisitChanges(loaded, s.record, onDisk);
  PlayerRecord changed = current;
  if (!change(changed)) {
    // Nothing written: the visit's own changes stay to be carried, onto what is true now.
    s.record = current;
    s.exit.loadedRecord = onDisk;
    return false;
  }
  const std::string newBytes = patchRecordBytes(bytes, onDisk, changed);
  if (newBytes != bytes) {
    file.writeAt(offset, newBytes);
    try {
      file.sync();
    } catch (const KitError&) {
      // The new bytes may be lost with the error: the old ones go back, nothing was spent.
      try {
        file.writeAt(offset, bytes);
        file.sync();
      } catch (const KitError&) {
        logNotice(s, "the caller's record in PLAYER.DAT could not be put back after a failed sync");
      }
      s.record = current;
      s.exit.loadedRecord = onDisk;
      throw;
    }
  }
  s.record = changed;
  s.exit.loadedRecord = changed;
  return true;
}

}  // namespace tavrin
