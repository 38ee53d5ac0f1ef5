#pragma once
// A back end of the caller's line: a descriptor handed over by the host (driver mode)
// or a serial device. The kit's serial-line operations (its comm port) run on top of it.
#include <cstdint>
#include <functional>
#include <string_view>

namespace tavrin {

class Clock;

// A send that makes no progress this long (the keyboard time-out) is a lost carrier: a
// caller who stops reading cannot hold the node.
inline constexpr std::int64_t kStallMillis = 3 * 60 * 1000;

class Line {
 public:
  virtual ~Line() = default;
  // True when a received byte is waiting. Notices a lost carrier (and then gives false).
  virtual bool charWaiting() = 0;
  // The next byte; only after charWaiting() gave true.
  virtual std::uint8_t readChar() = 0;
  // Sends every byte in order (after any gathered); stops at once when the carrier goes.
  virtual void send(std::string_view bytes) = 0;
  // Like send, but a back end may hold the bytes until flush(), or until it holds many,
  // to write them in one go.
  virtual void gather(std::string_view bytes) { send(bytes); }
  // Writes what gather() holds; false when it held nothing.
  virtual bool flush() { return false; }
  // The clock that times a send without progress.
  virtual void setClock(Clock&) {}
  // The carrier is gone (end of file, hang-up, a failed write, DCD dropped).
  virtual bool carrierLost() const = 0;
  virtual void setDtr(bool on) = 0;
  // Releases the line without hanging up.
  virtual void close() = 0;
  // Descriptor to wait on for input or hang-up; -1 when there is none.
  virtual int waitFd() const = 0;
  // True when the carrier can only be known by asking (a serial device's DCD): a wait
  // must then look again now and then. Nothing wakes a wait when it drops.
  virtual bool pollsCarrier() const { return false; }
  // While a send waits for room: a descriptor to watch besides the line (-1 for none), and
  // what to do when it becomes readable (it must take what made it readable); true from
  // serve drops the rest of the send. Before each wait, waiting runs and gives the
  // monotonic time it wants to run again by (0 for none).
  struct StallWatch {
    std::function<int()> fd;
    std::function<bool()> serve;
    std::function<std::int64_t()> waiting;
  };
  void setStallWatch(StallWatch watch) { stallWatch_ = std::move(watch); }
  // From now on a send takes only what the line has room for at once and drops the rest:
  // the sysop ended a visit whose line was stalled, and the way out must not wait for it.
  void stopWaitingForRoom() { noWaiting_ = true; }

 protected:
  StallWatch stallWatch_;
  bool noWaiting_ = false;
};

}  // namespace tavrin
