/*
 * Runs the caller's line through a Comm object and ties it to the session's exit path. Comm's own
 * methods only note a lost carrier in a flag; the Session wrappers at the end do the operation and
 * then let takeCarrierEvent act on that flag. Outgoing text is gathered by the line, so a loss may
 * surface only at a later flush.
 */
#include "kit/comm/comm.h"
#include "kit/output/output_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"

#include "kit/comm/fd_line.h"
#include "kit/input/keys.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "platform/signals.h"

namespace tavrin {

// Unlike commOpen, this leaves carrierWatchMode as it was, so a loss raises no event until the
// mode is set to 2.
void Comm::attach(std::unique_ptr<Line> line) {
  line_ = std::move(line);
  if (line_ && clock_) line_->setClock(*clock_);
  if (line_) line_->setStallWatch(stallWatch_);
  opened_ = line_ != nullptr;
  closed_ = false;
}

void Comm::commOpen(std::int16_t port, std::int16_t& irq, std::int16_t dataBits, std::int16_t parity,
                    std::int32_t speed, std::int16_t handshake, std::int16_t fossil) {
  report_ = std::make_shared<SerialOpenReport>();
  CommOpenRequest request{port, dataBits, parity, speed, handshake, fossil, device_, report_.get(), driverIn_, driverOut_, direct_, lockDirectory_};
  line_ = opener_ ? opener_(request, irq) : nullptr;
  if (line_ && clock_) line_->setClock(*clock_);
  if (line_) line_->setStallWatch(stallWatch_);
  opened_ = line_ != nullptr;
  closed_ = false;
  carrierWatchMode = 2;
}

void Comm::commClose() {
  if (isOpen()) {
    line_->flush();
    line_->close();
  }
  // The line object is kept; this flag alone makes isOpen() false, so a second close does not
  // touch the line.
  closed_ = true;
}

void Comm::checkCarrier() {
  if (isOpen() && carrierWatchMode == 2 && eventEnabled_ && line_->carrierLost()) eventDue_ = true;
}

void Comm::raiseCarrierEvent() {
  if (eventEnabled_) eventDue_ = true;
}

std::int16_t Comm::commCharWaiting() {
  if (!isOpen()) return 0;
  if (carrierWatchMode == 2 && line_->carrierLost()) {
    checkCarrier();
    return 0;
  }
  bool waiting = line_->charWaiting();
  // The read attempt can itself discover the loss, for example at end of file, hence a second
  // check.
  if (!waiting) checkCarrier();
  return waiting ? 1 : 0;
}

// The 0 for a closed line looks like a received NUL byte, so ask commCharWaiting first; on an
// FdLine that call also fills the buffer read here.
std::int16_t Comm::commReadChar() { return isOpen() ? line_->readChar() : 0; }

void Comm::commSetCarrierWatch(std::int16_t mode) { carrierWatchMode = mode; }

void Comm::commSetDtr(std::int16_t on) {
  if (!isOpen()) return;
  if (on == 0) line_->flush();  // what was said before the hang-up still goes out first
  line_->setDtr(on != 0);
}

void Comm::commSend(std::string_view text) {
  if (!isOpen() || text.empty()) return;
  if (carrierWatchMode == 2 && line_->carrierLost()) {
    checkCarrier();
    return;
  }
  // Gathering may flush once enough text is held, so the carrier is checked again afterwards.
  line_->gather(text);
  checkCarrier();
}

bool Comm::flush() {
  if (!isOpen() || !line_->flush()) return false;
  checkCarrier();
  return true;
}

int Comm::waitFd() const {
  if (!isOpen() || line_->carrierLost()) return -1;
  return line_->waitFd();
}

bool sysopTerminalLost(const Session& s) { return s.commPort == 0 && s.output.console.lost(); }

void takeCarrierEvent(Session& s) {
  if (s.exit.exitStarted || s.exit.carrierHandlerRan || s.exit.fatalExit || s.exit.writingErrorLog) return;
  if (hangupRequested()) s.line.comm.raiseCarrierEvent();
  // The signal is tested again because raiseCarrierEvent does nothing while the event is disabled.
  bool due = s.line.comm.carrierEventDue() || hangupRequested() || sysopTerminalLost(s);
  if (!due) {
    takeStalledSysOpKey(s);
    return;
  }
  s.line.comm.clearCarrierEvent();
  carrierLossHandler(s);
}

void commSend(Session& s, std::string_view text) {
  s.line.comm.commSend(text);
  takeCarrierEvent(s);
}

void sendGathered(Session& s) {
  if (s.line.comm.flush()) takeCarrierEvent(s);
}

std::int16_t commCharWaiting(Session& s) {
  sendGathered(s);
  std::int16_t waiting = s.line.comm.commCharWaiting();
  takeCarrierEvent(s);
  return waiting;
}

std::int16_t commReadChar(Session& s) { return s.line.comm.commReadChar(); }

}  // namespace tavrin
