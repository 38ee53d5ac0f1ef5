#pragma once
// The way to spend: the caller's record changed at once, under its lock, from what is on
// disk now. The same caller may be in this door (or another on the kit) on a second node:
// a check made on s.record as it was loaded ("has the caller 1000 gold?") may no longer
// hold, and the amounts merged at the way out cannot undo a spend that should not have
// been allowed. A transaction reads the record fresh, lets the door check and change it,
// and writes it before another node can read it.
//
//   const bool paid = tavrin::updateRecord(s, [&](tavrin::PlayerRecord& r) {
//     if (r.statGo < price) return false;  // nothing is written
//     r.statGo -= price;
//     return true;                         // written and synced at once
//   });
#include <functional>

#include "tavrin/player_record.h"

namespace tavrin {
struct Session;

// Opens PLAYER.DAT, takes the write lock on the caller's record (waiting up to
// kRecordUpdateWaitMs for another node's transaction or write-back), reads the record as
// it is on disk now and carries onto it this visit's own changes not yet written (as the
// way out would). `change` gets that record: it returns true to have it written (written
// and synced before the lock goes), false to write nothing. Either way s.record is then
// the record as read and changed, so the door goes on from what is true now, and the way
// out later carries only what changes after.
//
// `change` runs under the lock: it decides, it must not wait for the caller. What it
// throws passes through with nothing written. A failure to open, lock, read or write
// throws KitError as any file step does (a lock not had in time: 70). A record that holds
// another player now ends the visit as the way out would ("Varn PLAYER.DAT Corrupt!!!").
// Where the file system has no locks (see the guide's files page), the read and the write
// follow each other at once but another node may come between.
bool updateRecord(Session& s, const std::function<bool(PlayerRecord&)>& change);

inline constexpr int kRecordUpdateWaitMs = 10000;

}  // namespace tavrin
