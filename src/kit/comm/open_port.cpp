#include <fcntl.h>

#include "kit/comm/comm.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"
#include "kit/comm/fd_line.h"
#include "kit/input/keys.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "platform/process.h"
#include "platform/standard_error.h"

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
    if (!descriptorOpen(request.inFd) || !descriptorOpen(request.outFd)) {
      irq = 0;
      return nullptr;
    }
    irq = kFossilSignature;
    return std::make_unique<StdioLine>(request.inFd, request.outFd);
  }
  const std::string device = request.device ? *request.device : serialDeviceFor(request.port);
  if (device.empty()) return nullptr;
  return SerialLine::open(device, request.speed, request.handshake, request.report, request.direct,
                          request.lockDirectory);
}

bool lineIsStandardTerminal(const std::string& doorPath, std::int16_t port) {
  const SerialDevice device = serialDeviceFor(doorPath, port);
  return descriptorIsDevice(0, device.path) || descriptorIsDevice(1, device.path);
}

namespace {

std::string portName(std::int16_t port) {
  const int com = comNumberOf(port);
  return com > 0 ? "COM" + std::to_string(com) : "port " + std::to_string(port);
}

// Said once: in the error log, and at the way out to a person at a terminal apart from
// the line.
void speedNotice(Session& s, const std::string& text) {
  logNotice(s, text);
  const int line[] = {s.line.comm.waitFd(), s.line.ownTerminalIsLine ? 0 : -1, s.line.ownTerminalIsLine ? 1 : -1};
  if (standardErrorIsTerminalApartFrom(line)) s.exit.standardErrorNotice += s.programName + ": " + text + "\n";
}

}  // namespace

std::string noDeviceAdvice(std::int16_t port) {
  if (comNumberOf(port) != 0)
    return portName(port) + " has no device: name one in " + kPortMapFile + " in the door's directory";
  // Only COM1 to COM99 have a line in the port map; any other number is taken as a UART's
  // address, and only four addresses are known.
  return portName(port) + " is no COM port the door knows (COM1 to COM" + std::to_string(kHighestMappedPort) +
         ", or the base addresses 3F8h, 2F8h, 3E8h, 2E8h): give the node a comm port from 1 to " +
         std::to_string(kHighestMappedPort) + " in the BBS's setup and name its device in " + kPortMapFile;
}

namespace {

// Why the port gave no line, for a person to act on.
std::string openFailure(const Session& s, const SerialDevice& device) {
  const std::string port = portName(s.commPort);
  if (device.path.empty()) {
    if (!device.problem.empty() && device.namedBy == kPortMapFile) return port + ": " + device.problem;
    if (!device.problem.empty()) return port + " in " + device.namedBy + ": " + device.problem;
    return noDeviceAdvice(s.commPort);
  }
  const std::string& cause = s.line.comm.openReport().cause;
  return port + " is " + device.path + " (" + device.namedBy + "): " + (cause.empty() ? "cannot be opened" : cause);
}

}  // namespace

void openCommPort(Session& s, std::int16_t& commPort, std::int16_t& commIrq, std::int32_t& commBaud,
                  std::int32_t& commBaudOverride, std::int16_t& fossilMode,
                  std::int16_t& handshakeType) {
  commBaud = requestedSpeed(commBaud, commBaudOverride, fossilMode == s.kitTrue);
  if (fossilMode == s.kitTrue) {
    commIrq = 0;
    handshakeType = 0;
  }
  armStalledSendKeys(s);
  SerialDevice device;
  if (fossilMode != s.kitTrue) {
    device = serialDeviceFor(s.doorPath, commPort);
    s.line.comm.setSerialDevice(device.path);
    s.line.comm.setSerialOptions(device.direct, device.lockDirectory);
  }
  s.line.comm.commOpen(commPort, commIrq, 8, 0, commBaud, handshakeType, fossilMode);
  if (fossilMode == s.kitTrue) {
    if (commIrq != kFossilSignature)
      terminateWithMessage(s, 0, "Fossil Initialization error!!!, Terminating...");
  } else if (!s.line.comm.isOpen()) {
    // A line that cannot be had must not pass for a silent one.
    s.exit.standardErrorDetail = openFailure(s, device);
    terminateWithMessage(s, 0, "Comm port open error!!!, Terminating...");
  } else if (const SerialOpenReport& report = s.line.comm.openReport(); report.speedRefused) {
    speedNotice(s, device.path + " does not take " + std::to_string(commBaud) + " bits per second; it keeps " +
                       std::to_string(report.keptSpeed));
  }
  s.line.comm.commSetCarrierWatch(2);
  s.line.comm.enableCarrierEvent(true);
}

}  // namespace tavrin
