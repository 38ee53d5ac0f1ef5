#pragma once
// A child process on a pseudo-terminal: the test plays the terminal, writing keys to the
// child and reading what it printed. Every child is reaped; the destructor kills one that
// is still running (with its whole process group).
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::test {

struct PtyOptions {
  int rows = 25;
  int columns = 80;
  // Where the child starts; "" keeps the test's working directory.
  std::string workingDirectory;
  // Set in the child's environment, over what it inherits (or over nothing with clearEnv).
  std::map<std::string, std::string> env;
  // Names removed from the inherited environment.
  std::vector<std::string> unsetEnv;
  bool clearEnv = false;
  // Start the terminal in raw mode (no echo, no line editing) rather than the usual cooked
  // mode, so keys written before the child sets its own modes arrive untouched.
  bool raw = false;
  // Run in the child just before the exec (or the body): limits, signal dispositions.
  std::function<void()> beforeStart;
  // The test's own descriptors given to the child at chosen numbers, as a host hands a
  // door its caller's socket: {the test's descriptor, the child's number}. A descriptor
  // already at its number is kept open across the exec too. Done before beforeStart.
  std::vector<std::pair<int, int>> descriptors;
};

struct ExitStatus {
  int code = -1;   // the exit code when the child exited
  int signal = 0;  // the signal that killed it, 0 when it exited
  bool exited() const { return signal == 0; }
  bool exitedWith(int expected) const { return exited() && code == expected; }
};

struct ReadResult {
  bool matched = false;  // the wanted text or state was seen before the time-out
  std::string bytes;     // what was read
  explicit operator bool() const { return matched; }
};

class PtyProcess {
 public:
  // Forks a child on a new pty and runs body in it; its return value is the exit code
  // (an exception escaping body exits 125).
  static PtyProcess run(const std::function<int()>& body, const PtyOptions& options = {});
  // Forks a child on a new pty and execs path with argv = {path, args...}; 127 when the
  // exec or the change of directory fails.
  static PtyProcess exec(const std::string& path, const std::vector<std::string>& args = {},
                         const PtyOptions& options = {});

  PtyProcess(PtyProcess&& other) noexcept;
  PtyProcess& operator=(PtyProcess&& other) noexcept;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  ~PtyProcess();

  pid_t pid() const { return pid_; }
  int masterFd() const { return master_; }

  // Types bytes at the child's terminal (all of them; throws when the pty is gone).
  void write(std::string_view bytes);
  // Reads whatever the child prints during the next ms milliseconds.
  std::string readFor(int ms);
  // Reads until needle has been printed; bytes ends right after the needle and the rest
  // stays for the next read. On time-out, or once the terminal is closed and drained, bytes
  // holds everything read.
  ReadResult readUntil(std::string_view needle, int timeoutMs);
  // Reads chunk by chunk, handing each to done (which may feed a screen and look at it),
  // until done returns true, the time is up or the terminal is closed and drained. bytes
  // holds everything read.
  ReadResult readUntil(const std::function<bool(std::string_view chunk)>& done, int timeoutMs);
  // Everything read from the child so far, by any read.
  const std::string& transcript() const { return transcript_; }

  // While the test waits on the child in any call here, fd is watched too and onReadable
  // runs whenever it can be read: what the test serves itself (a node socket, a pipe the
  // child reports on) keeps going with no loop of its own. Once its peer has gone for good
  // (hung up with nothing left to read) it is served a last time and no longer watched.
  void serveAlongside(int fd, std::function<void()> onReadable);
  // Waits until ready() holds, keeping the child's output flowing (kept for later reads)
  // and serving what is served alongside; whether it holds at the end.
  bool waitFor(const std::function<bool()>& ready, int timeoutMs);
  // Waits until the child (or a process it started) has read everything typed so far and
  // sleeps waiting to read its terminal again (in read, or in poll with the terminal among
  // what it waits on),
  // keeping its output flowing meanwhile. For a program that throws away what was typed
  // before its wait for a key began: a key typed once this is true is read, however slow
  // the machine. False at the time-out, or when the child's waits cannot be seen (no /proc).
  bool waitUntilReading(int timeoutMs);

  // Sets the terminal size; the child gets SIGWINCH.
  void resize(int rows, int columns);

  // Waits for the child to end and its terminal to be drained: everything it printed is
  // read (and kept for later reads) before the status is returned, so what it showed last
  // can be judged. Its last bytes can still be on their way after it has ended, so the
  // terminal is read until it reports every descriptor of the child's side closed (EIO).
  // Empty when the child is still running after timeoutMs; when it has ended but something
  // it left behind still holds its terminal open, the status comes at the time-out.
  std::optional<ExitStatus> waitForExit(int timeoutMs);
  bool running();
  // The caller hangs up: the test's side of the terminal is closed, so the child reads end
  // of file (and, leading the terminal's session, gets SIGHUP). Reads give nothing after it.
  void hangUp();
  // Sends sig to the child's process group; SIGKILL reaps it before returning.
  void kill(int sig = 9);

 private:
  PtyProcess(pid_t pid, int master);
  static PtyProcess start(const std::function<void()>& inChild, const PtyOptions& options);
  // Waits up to waitMs for the child's output, its end or a descriptor served alongside,
  // serving what is ready and reading one chunk of output into unread_ (and, with
  // writable, returns as soon as the terminal takes input). True when bytes came.
  bool pump(int waitMs, bool writable = false);
  // What is unread, or one read of what comes within waitMs; "" on time-out or once the
  // terminal is closed and drained.
  std::string readChunk(int waitMs);
  // Nothing more can come from the child: its side is closed and all of it was read.
  bool drained() const { return closed_ && unread_.empty(); }
  bool reap(bool block);
  void release();
  // All typed has been read, and the child or one it started sleeps now in a read of its
  // terminal or in a poll that waits to read it.
  bool sleepsReadingTerminal() const;

  struct Served {
    int fd;
    std::function<void()> onReadable;
  };

  pid_t pid_ = -1;
  int master_ = -1;
  int pidFd_ = -1;  // readable once the child has ended; -1 where the kernel has none
  std::optional<ExitStatus> status_;
  bool closed_ = false;  // the child's side of the terminal is closed for good
  std::string unread_;  // read from the pty but not yet handed out
  std::string transcript_;
  std::vector<Served> served_;
};

// Process pid sleeps in a read of the terminal device at path `terminal` (as it opened it),
// or in a poll that waits to read it.
bool processSleepsReading(pid_t pid, const std::string& terminal);
// Process pid sleeps in a poll that waits for room to write to that terminal.
bool processSleepsWriting(pid_t pid, const std::string& terminal);

// A second terminal beside a child's own: its standard error, say, when a person watches
// at another terminal. The child gets the terminal through onto(fd) in beforeStart.
class ExtraTerminal {
 public:
  ExtraTerminal();
  ~ExtraTerminal();
  ExtraTerminal(const ExtraTerminal&) = delete;
  ExtraTerminal& operator=(const ExtraTerminal&) = delete;

  // For the child, before its exec: the terminal becomes its descriptor fd.
  void onto(int fd) const;
  // Once the child has started: the test's copy of the child's side is closed, so the
  // terminal reads end once every child holding it has ended.
  void started();
  // Everything printed on it until all who hold it have closed it, or timeoutMs passed.
  std::string drain(int timeoutMs);

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace tavrin::test
