#pragma once
// SIGHUP and SIGTERM end the visit through the carrier-loss path instead of killing the
// process, and so do SIGINT, SIGQUIT and SIGXCPU (a person or a limit asking the door to
// stop): the line and the screen are given back and the caller's record written. Signals
// that ask for no end (SIGUSR1, SIGUSR2, SIGALRM, the timers', SIGIO, SIGPWR and the
// real-time ones) are passed over; SIGPIPE is ignored so a dropped line shows up as a
// failed write, SIGXFSZ so a file-size limit shows up as a full disk.
#include <string>

namespace tavrin {

void installSignalHandlers();
// True once a signal that ends the visit has arrived.
bool hangupRequested();
// That signal (the first), 0 for none.
int endingSignal();
// Its name ("SIGINT"), "" for none.
const char* endingSignalName();
// Readable once such a signal has arrived, so waits wake at once; -1 before install.
int signalWakeFd();
// The sysop's console is the terminal on fd, apart from the caller's line (serial mode;
// -1 for none). From then on a SIGHUP that comes of that terminal going away (sent by the
// kernel, or passed on once by a shell whose terminal has hung up) is no hang-up of the
// caller: the console finds its terminal gone and the visit goes on without it. Any later
// SIGHUP is the host's, and ends the visit.
void setConsoleTerminal(int fd);
// The console found its terminal gone (a read saw the hang-up).
void noteConsoleTerminalGone();
// True once the console's terminal is known to have gone.
bool consoleTerminalHungUp();
// A fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) ends the door where it stands; it
// still gives the sysop's terminal back (its settings saved beforehand, the alternate
// screen left) and appends "Program fault (SIGSEGV), Terminating..." to the error log,
// both in ways safe in a signal handler. The line is given back by its own rescue first.
void setFaultLog(const std::string& path);
void setFaultConsole(int inFd, int outFd);
void clearFaultConsole();

// For tests: forget a hang-up seen so far.
void clearHangupRequest();

}  // namespace tavrin
