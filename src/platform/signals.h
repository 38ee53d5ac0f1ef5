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
// The sysop's console is the terminal on fd, apart from the caller's line (serial mode;
// -1 for none). From then on a SIGHUP that comes of that terminal going away (sent by the
// kernel, or passed on by a shell once the terminal has hung up) is no hang-up of the
// caller: the console finds its terminal gone and the visit goes on without it.
void setConsoleTerminal(int fd);
// True once such a SIGHUP has come.
bool consoleTerminalHungUp();
// For tests: forget a hang-up seen so far.
void clearHangupRequest();

}  // namespace tavrin
