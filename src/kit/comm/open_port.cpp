#include <fcntl.h>

#include "kit/comm/comm.h"
#include "kit/comm/fd_line.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "platform/process.h"

namespace tavrin {
namespace {

// A standard descriptor the host left closed holds /dev/null now: no driver answers there.
bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1 && !standardDescriptorWasClosed(fd); }

}  // namespace

bool fossilSpeedAccepted(std::int32_t speed) {
  switch (speed) {
    case 0: case 300: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
      return true;
    default:
      return false;
  }
}

std::int32_t requestedSpeed(std::int32_t baud, std::int32_t baudOverride, bool fossil) {
  if (baudOverride > 0) baud = baudOverride;
  if (fossil && baud > 38400) baud = 0;
  return baud;
}

// Driver mode stands in for the FOSSIL driver: it "answers" when the host handed the
// connection over on standard input and output. The speed is the host's business.
std::unique_ptr<Line> Comm::openSystemLine(const CommOpenRequest& request, std::int16_t& irq) {
  if (request.fossil != 0) {
    if (!fossilSpeedAccepted(request.speed)) {
      irq = 0;
      return nullptr;
    }
    if (!descriptorOpen(0) || !descriptorOpen(1)) {
      irq = 0;
      return nullptr;
    }
    irq = kFossilSignature;
    return std::make_unique<StdioLine>(0, 1);
  }
  std::string device = serialDeviceFor(request.port);
  if (device.empty()) return nullptr;
  return SerialLine::open(device, request.speed, request.handshake);
}

void openCommPort(Session& s, std::int16_t& commPort, std::int16_t& commIrq, std::int32_t& commBaud,
                  std::int32_t& commBaudOverride, std::int16_t& fossilMode,
                  std::int16_t& handshakeType) {
  commBaud = requestedSpeed(commBaud, commBaudOverride, fossilMode == s.kitTrue);
  if (fossilMode == s.kitTrue) {
    commIrq = 0;
    handshakeType = 0;
  }
  s.comm.commOpen(commPort, commIrq, 8, 0, commBaud, handshakeType, fossilMode);
  if (fossilMode == s.kitTrue) {
    if (commIrq != kFossilSignature)
      terminateWithMessage(s, 0, "Fossil Initialization error!!!, Terminating...");
  } else if (!s.comm.isOpen()) {
    // A line that cannot be had must not pass for a silent one.
    terminateWithMessage(s, 0, "Comm port open error!!!, Terminating...");
  }
  s.comm.commSetCarrierWatch(2);
  s.comm.enableCarrierEvent(true);
}

}  // namespace tavrin
