#pragma once
// The serial kit: the operations the door uses on the caller's line, over a Line back end.
// Before commOpen (local mode, or an early fatal error) every operation is inert.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/line.h"
#include "kit/comm/serial_device.h"

namespace tavrin {

class Clock;
struct Session;

inline constexpr std::int16_t kFossilSignature = 0x1954;

// The speed the port is opened at: the second speed when the drop file gives one, and for
// a FOSSIL line 0 (keep it) in place of one above 38400.
std::int32_t requestedSpeed(std::int32_t baud, std::int32_t baudOverride, bool fossil);
// A speed the FOSSIL driver can be asked for; any other fails its start-up.
bool fossilSpeedAccepted(std::int32_t speed);

// What commOpen was asked for; the back end factory decides how to reach it.
struct CommOpenRequest {
  std::int16_t port = 0;
  std::int16_t dataBits = 8;
  std::int16_t parity = 0;
  std::int32_t speed = 0;
  std::int16_t handshake = 0;
  std::int16_t fossil = 0;
  // Serial mode: the device of the port; none for the default COM1-COM4 as /dev/ttyS0-3,
  // "" for a port with no device.
  std::optional<std::string> device;
  SerialOpenReport* report = nullptr;  // serial mode: what the open found
  // Driver mode: the caller's descriptors (standard I/O, or a socket as both).
  int inFd = 0;
  int outFd = 1;
  bool direct = false;                 // serial mode: no carrier detection
  std::string lockDirectory;           // serial mode: where the line's UUCP lock goes
};

// Opens a back end for the request. For a FOSSIL request it sets irq to kFossilSignature
// when the driver answered (both standard descriptors open), 0 for a speed not in the list.
// Returns nullptr when no line could be had.
using LineOpener = std::function<std::unique_ptr<Line>(const CommOpenRequest&, std::int16_t& irq)>;

class Comm {
 public:
  // The real back ends: driver mode on standard I/O, serial mode on /dev/ttyS*.
  static std::unique_ptr<Line> openSystemLine(const CommOpenRequest&, std::int16_t& irq);

  void setOpener(LineOpener opener) { opener_ = std::move(opener); }
  // Times a send that makes no progress, on every back end opened from now on.
  void setClock(Clock& clock) { clock_ = &clock; }
  // While a send waits for room, on every back end opened from now on.
  void setStallWatch(Line::StallWatch watch) { stallWatch_ = std::move(watch); }
  // Serial mode: the device commOpen opens, and what its open found.
  void setSerialDevice(std::string device) { device_ = std::move(device); }
  void setSerialOptions(bool direct, std::string lockDirectory) {
    direct_ = direct;
    lockDirectory_ = std::move(lockDirectory);
  }
  // Driver mode: the descriptors commOpen takes the caller on (standard I/O unless set).
  void setDriverDescriptors(int in, int out) {
    driverIn_ = in;
    driverOut_ = out;
  }
  const SerialOpenReport& openReport() const { return *report_; }
  // Tests: use this back end as an open line.
  void attach(std::unique_ptr<Line> line);

  void commOpen(std::int16_t port, std::int16_t& irq, std::int16_t dataBits, std::int16_t parity,
                std::int32_t speed, std::int16_t handshake, std::int16_t fossil);
  void commClose();
  std::int16_t commCharWaiting();
  std::int16_t commReadChar();
  void commSetCarrierWatch(std::int16_t mode);
  void commSetDtr(std::int16_t on);
  // The text may be gathered by the back end until flush().
  void commSend(std::string_view text);
  // Writes the gathered text; a carrier found lost raises the event as commSend does.
  // False when nothing was gathered.
  bool flush();

  bool isOpen() const { return line_ != nullptr && !closed_; }
  bool wasOpened() const { return opened_; }
  int waitFd() const;
  // The carrier of the open line can only be known by asking now and then (DCD).
  bool pollsCarrier() const { return isOpen() && !line_->carrierLost() && line_->pollsCarrier(); }
  // The back end, also after commClose (it stays, released, until the session ends).
  Line* line() { return line_.get(); }

  // The carrier-loss event: raised by commCharWaiting/commSend in watch mode 2 while enabled.
  void enableCarrierEvent(bool on) { eventEnabled_ = on; }
  bool carrierEventDue() const { return eventDue_; }
  void clearCarrierEvent() { eventDue_ = false; }
  // A signal (SIGHUP/SIGTERM) raises the event too.
  void raiseCarrierEvent();

  std::int16_t carrierWatchMode = 0;

 private:
  void checkCarrier();
  std::unique_ptr<Line> line_;
  LineOpener opener_ = &Comm::openSystemLine;
  Clock* clock_ = nullptr;
  Line::StallWatch stallWatch_;
  std::optional<std::string> device_;
  bool direct_ = false;
  std::string lockDirectory_;
  int driverIn_ = 0;
  int driverOut_ = 1;
  std::shared_ptr<SerialOpenReport> report_ = std::make_shared<SerialOpenReport>();
  bool opened_ = false;
  bool closed_ = false;
  bool eventEnabled_ = false;
  bool eventDue_ = false;
};

// The kit's wrappers: the operation, then the carrier-loss handler if the event became due.
void commSend(Session& s, std::string_view text);
// Writes what the door gathered for the caller, then runs the carrier-loss handler if the
// event became due, just as commSend would have. Called wherever the door next waits,
// reads the line, opens a file or goes out, so nothing it does depends on bytes unsent.
void sendGathered(Session& s);
std::int16_t commCharWaiting(Session& s);
std::int16_t commReadChar(Session& s);
// Local mode: the sysop is the caller, so a console whose terminal went away is a lost
// carrier. (In serial mode the door goes on headless for the caller.)
bool sysopTerminalLost(const Session& s);
// Runs carrierLossHandler when the event is due (or a hang-up signal arrived, or the
// sysop's terminal went away in local mode).
void takeCarrierEvent(Session& s);

// Why descriptor fd cannot be the caller's socket ("" when it is a connected stream socket):
// "is not open", "is a pipe, not a socket", "is a datagram socket", "is not connected".
std::string callerSocketProblem(int fd);
// A connection to 127.0.0.1 on port (a BBS that waits there for the door), or -1 with why
// in `problem`. The descriptor is the door's; it stays open to the end of the run.
int connectToLoopback(std::int32_t port, std::string& problem);

// Serial mode: the port's device is the terminal on the door's standard input or output.
bool lineIsStandardTerminal(const std::string& doorPath, std::int16_t port);

// openCommPort: settles speed, IRQ and handshake, opens the line, arms the carrier watch.
void openCommPort(Session& s, std::int16_t& commPort, std::int16_t& commIrq, std::int32_t& commBaud,
                  std::int32_t& commBaudOverride, std::int16_t& fossilMode,
                  std::int16_t& handshakeType);

}  // namespace tavrin
