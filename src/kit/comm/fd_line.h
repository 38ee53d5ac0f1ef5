#pragma once
// The Linux back ends of the caller's line. Both read and write descriptors; they differ in
// how they are taken over and let go, and in how a hang-up is made.
#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/line.h"
#include "kit/comm/line_lock.h"
#include "kit/comm/line_settings.h"
#include "kit/comm/serial_device.h"

namespace tavrin {

// The safety net of a back end that changed the settings of the host's terminal: should the
// door die on a fault or leave through exit() without unwinding, `giveBack` runs once. It
// must be safe in a signal handler (an ioctl or tcsetattr on settings saved beforehand).
void armSettingsRescue(void (*giveBack)());
void disarmSettingsRescue();

// A line on a pair of descriptors: reads never wait, writes go out whole.
class FdLine : public Line {
 public:
  FdLine(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {}
  ~FdLine() override;
  FdLine(const FdLine&) = delete;
  FdLine& operator=(const FdLine&) = delete;

  bool charWaiting() override;
  std::uint8_t readChar() override;
  void send(std::string_view bytes) override;
  // The bytes go out in one write at flush(), or as soon as kGatherBound are held (fewer
  // on a slow line).
  void gather(std::string_view bytes) override;
  bool flush() override;
  void setClock(Clock& clock) override { clock_ = &clock; }
  bool carrierLost() const override { return lost_; }
  int waitFd() const override { return lost_ ? -1 : inFd_; }

 protected:
  // False once the modem's carrier detect is seen low (serial devices only).
  virtual bool modemCarrierUp() { return true; }
  void markLost() { lost_ = true; }
  int inFd_;
  int outFd_;

 private:
  static constexpr std::size_t kGatherBound = 16384;
  // A line slower than the door (its last send took kSlowWaitMillis or more)
  // gets its text in smaller pieces, so what the sysop's screen shows while a send waits
  // stays close to what the caller has been sent.
  static constexpr std::size_t kSlowGatherBound = 1024;
  static constexpr std::int64_t kSlowWaitMillis = 50;
  static constexpr int kSmallPieces = 16;
  int smallPieces_ = 0;  // sends still to go out in small pieces
  // A way to one side of the line whose reads or writes never wait: the descriptor itself
  // when it never blocks (non-blocking already, a socket used with MSG_DONTWAIT, a file),
  // else a non-blocking descriptor of the door's own on the same pipe or terminal (its
  // O_NONBLOCK is the door's alone; on the host's descriptor it would change the host's).
  // When neither can be had, `waits` is true.
  struct Side {
    int fd = -1;
    bool own = false, socket = false, waits = true, chosen = false;
    void choose(int from, int accessMode);
    void release();
  };
  bool fill();
  ssize_t put(std::string_view bytes);
  void writeOut(std::string_view bytes);
  Clock& clock();
  Clock* clock_ = nullptr;
  Side in_, out_;
  std::string gathered_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool lost_ = false;
};

// Driver mode: the host hands the connection over as standard input and output (a socket,
// a pipe pair or a pty). A terminal on the input is put into raw mode for the visit and
// given back exactly as it was; the descriptors stay open for the host.
class StdioLine final : public FdLine {
 public:
  StdioLine(int inFd = 0, int outFd = 1);
  ~StdioLine() override;
  void setDtr(bool on) override;
  void close() override;

 private:
  std::optional<termios> savedTerminal_;
  bool closed_ = false;
};

// Serial mode: a termios device, raw 8N1 with carrier detect honoured. Its settings are
// taken at open and given back exactly at close: the host goes on using the line.
class SerialLine final : public FdLine {
 public:
  // speed 0 keeps the device's; handshake 1 XON/XOFF, 2 RTS/CTS, 3 or more both.
  // nullptr when the device cannot be opened, is no terminal or is locked by another
  // process (the report says why). A direct line, or one the host set CLOCAL on, runs
  // without carrier detection. With a lock directory the line's UUCP lock is taken there
  // for the visit.
  static std::unique_ptr<SerialLine> open(const std::string& device, std::int32_t speed,
                                          std::int16_t handshake, SerialOpenReport* report = nullptr,
                                          bool direct = false, const std::string& lockDirectory = "");
  ~SerialLine() override;
  void setDtr(bool on) override;
  void close() override;
  bool pollsCarrier() const override { return dcdWatched_ && inFd_ >= 0; }

 private:
  explicit SerialLine(int fd) : FdLine(fd, fd) {}
  bool modemCarrierUp() override;
  bool dcdWatched_ = true;
  LineSettings saved_;
  LineLock lock_;
};

}  // namespace tavrin
