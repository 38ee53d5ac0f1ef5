#pragma once
// SIGHUP and SIGTERM end the visit through the carrier-loss path instead of killing the
// process; SIGPIPE is ignored so a dropped line shows up as a failed write, SIGXFSZ so a
// file-size limit shows up as a full disk.
namespace tavrin {

void installSignalHandlers();
// True once SIGHUP or SIGTERM has arrived.
bool hangupRequested();
// Readable once SIGHUP or SIGTERM has arrived, so waits wake at once; -1 before install.
int signalWakeFd();
// For tests: forget a hang-up seen so far.
void clearHangupRequest();

}  // namespace tavrin
