#pragma once
// A pseudo-terminal standing in for a serial device: the test plays the modem on its
// master side, and holds the device open as a host does while its door runs, so the
// line's settings can be looked at before, during and after a visit. The door is pointed
// at it through TAVRIN.TTY, never at a real device of the machine.
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tavrin/testing/door_files.h"
#include "tavrin/testing/pty.h"

namespace tavrin::test {

// Waits until ready() holds, looking again every few milliseconds: for a state of the
// process (a wait it sleeps in) that no output announces. Keeps the door's output flowing.
bool waitOnProcess(PtyProcess& door, const std::function<bool()>& ready, int timeoutMs);

class SerialStandIn {
 public:
  SerialStandIn();
  ~SerialStandIn();
  SerialStandIn(const SerialStandIn&) = delete;
  SerialStandIn& operator=(const SerialStandIn&) = delete;

  const std::string& device() const { return device_; }
  int hostFd() const { return host_; }  // the device as the host holds it
  int modemFd() const { return modem_; }

  // Names the device as COM1 in the door's TAVRIN.TTY and lays the door out for serial
  // mode on COM1 (drop file: not FOSSIL) at `speed`.
  void layOut(DoorDir& dir, long speed = 38400, DropSpec drop = {});
  // The door's console pty keeps flowing while the line is served: call once started.
  void attach(PtyProcess& door);
  // Waits until the door has sent text (after what earlier waits consumed).
  bool waitFor(PtyProcess& door, std::string_view text, int timeoutMs);
  // Waits for text, then until the door sleeps reading the line, then types key.
  bool keyAfter(PtyProcess& door, std::string_view text, std::string_view key, int timeoutMs);
  // The door sleeps reading the line, with nothing typed left unread.
  bool doorWaitsToRead(PtyProcess& door);
  // Answers the terminal probe as an ANSI terminal would.
  bool answerDetection(PtyProcess& door, int timeoutMs);
  // The castle menu waits for the caller's command.
  bool toCastle(PtyProcess& door, int timeoutMs);
  void type(std::string_view bytes);

  std::string received;  // everything the door sent on the line

 private:
  int modem_ = -1, host_ = -1;
  std::string device_;
  std::size_t seen_ = 0;
};

// A modem as the door sees it through the preloaded modem shim: carrier detect as the test
// says, DTR drops recorded, a speed the "device" refuses.
class ModemShim {
 public:
  // shim: the preloaded library's path.
  ModemShim(const std::string& shim, const std::string& device, const std::string& refusedSpeed = "");
  ~ModemShim();
  // The environment for the door: LD_PRELOAD and the shim's settings.
  void into(PtyOptions& options) const;
  void setCarrier(bool up);
  // What the door did to the modem lines, one word a line ("dtr-off").
  std::string events() const;
  // While on, the door's requests for the modem lines fail (EIO); how many have failed.
  void failRequests(bool on);
  std::size_t failedRequests() const;

 private:
  std::string shim_, dir_, device_, refused_;
};

// Every field of a line's settings, for before and after.
struct LineFields {
  tcflag_t iflag, oflag, cflag, lflag;
  cc_t line;
  std::string cc;
  std::int32_t ispeed, ospeed;
  bool operator==(const LineFields&) const = default;
};
LineFields lineFields(int fd);
std::string describe(const LineFields& f);
// The settings a host on a getty-style line leaves: cooked, 9600, hardware flow control,
// hang-up on close, blocking reads of one byte; modem control (carrier detect) unless
// `local` (CLOCAL: a direct cable).
void setHostSettings(int fd, bool local = false);

// A connected socket pair with small buffers, so that a caller who stops reading stalls
// the door's writes soon: ends[0] for the door, ends[1] for the caller. Returns the name
// /proc gives the door's end ("socket:[inode]"), "" when the pair cannot be made.
std::string smallBufferSocketPair(int ends[2]);

}  // namespace tavrin::test
