#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tavrin {
namespace {
volatile std::sig_atomic_t gHangup = 0;
int gWakePipe[2] = {-1, -1};

void onHangup(int) {
  int saved = errno;
  gHangup = 1;
  if (gWakePipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = write(gWakePipe[1], &c, 1);
  }
  errno = saved;
}
}  // namespace

void installSignalHandlers() {
  if (gWakePipe[0] < 0 && pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) gWakePipe[0] = gWakePipe[1] = -1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  // A write past the host's file-size limit fails with EFBIG (no room) instead of killing
  // the door half-way through a record.
  sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction hang {};
  hang.sa_handler = onHangup;
  sigemptyset(&hang.sa_mask);
  sigaction(SIGHUP, &hang, nullptr);
  sigaction(SIGTERM, &hang, nullptr);
}

bool hangupRequested() { return gHangup != 0; }
int signalWakeFd() { return gWakePipe[0]; }

void clearHangupRequest() {
  gHangup = 0;
  if (gWakePipe[0] >= 0) {
    char buf[64];
    while (read(gWakePipe[0], buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace tavrin
