#pragma once
// A back end of the caller's line: a descriptor handed over by the host (driver mode)
// or a serial device. The serial-kit operations of comm.h run on top of it.
#include <cstdint>
#include <string_view>

namespace tavrin {

class Line {
 public:
  virtual ~Line() = default;
  // True when a received byte is waiting. Notices a lost carrier (and then gives false).
  virtual bool charWaiting() = 0;
  // The next byte; only after charWaiting() gave true.
  virtual std::uint8_t readChar() = 0;
  // Sends every byte in order; stops at once when the carrier goes.
  virtual void send(std::string_view bytes) = 0;
  // The carrier is gone (end of file, hang-up, a failed write, DCD dropped).
  virtual bool carrierLost() const = 0;
  virtual void setDtr(bool on) = 0;
  // Releases the line without hanging up.
  virtual void close() = 0;
  // Descriptor to wait on for input or hang-up; -1 when there is none.
  virtual int waitFd() const = 0;
};

}  // namespace tavrin
