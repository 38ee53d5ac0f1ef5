#pragma once
// Watching a headless node. In driver mode the caller's connection is the door's standard
// I/O, so the sysop has no screen there. The door then serves its grid on a Unix stream
// socket, node<N>.sock in the door's directory (mode 0600), and takes the watcher's keys
// as local keys, so the SysOp keys work from `parwick-admin watch`.
//
// Protocol, version 2. Both ways: messages, each an 8-byte header and a payload.
//   byte 0      kWatchMagic (0xFA): never a printable character, so a refusal line
//               (below) is told apart by its first byte
//   byte 1      kWatchVersion (2)
//   byte 2      kind
//   byte 3, 4   cursor row, cursor column (1-based); 0 from a watcher
//   byte 5      flags: bit 0 the cursor is visible; 0 from a watcher
//   byte 6, 7   payload length, little-endian
//
// Door to watcher, kinds 'S' the whole screen (payload 4000: 80 x 25 cells, row by row,
// each the CP437 byte then the PC attribute) and 'B' the door rang the bell (payload 0).
// A watcher skips messages of kinds it does not know. On attach it gets one 'S' message
// with the last screen, then one whenever a render changed something.
//
// Watcher to door, kind 'K': one local key as LocalConsole::readKey gives it, and only
// what the watcher's console classified as one key (payload 1: an ordinary key; 2: NUL +
// scan code for a function or cursor key). Every key is its own message, so a lone NUL
// (Ctrl-Space) never joins the next key into a SysOp key. The door skips messages of
// kinds it does not know and keys of any other shape. A payload above
// kWatchWatcherPayloadLimit (64) breaks the protocol.
//
// The door speaks first: a watcher learns the door's version before it sends a byte, and
// one of another version hangs up after printing a line that names both versions.
// A peer the door will not take gets one line of text instead of its screen, starting
// "busy: " (another watcher is attached) or "refused: " (wrong user), ended by LF; then
// the door hangs up. A watcher that sends a message of another version (one of version 1
// sends bare keys), or one that breaks the protocol, gets such a "refused: " line after
// the messages it was already sent, and the door hangs up; nothing it sent is a key.
//
// The door never waits for a watcher: every send is non-blocking, and a watcher that
// cannot take a whole message at once is dropped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/console.h"
#include "tavrin/screen_image.h"

namespace tavrin {

inline constexpr std::uint8_t kWatchMagic = 0xFA;
inline constexpr std::uint8_t kWatchVersion = 2;
inline constexpr std::size_t kWatchHeaderSize = 8;
inline constexpr std::size_t kWatchScreenPayload = kScreenColumns * kScreenRows * 2;
inline constexpr char kWatchScreen = 'S';
inline constexpr char kWatchBell = 'B';
inline constexpr char kWatchKey = 'K';
inline constexpr std::size_t kWatchWatcherPayloadLimit = 64;

// "node" + N + ".sock".
std::string watchSocketName(int node);

// The door's side: a console with no screen of its own that shows the grid to an attached
// watcher and reads the watcher's keys. Without a watcher, render() only keeps the image.
class WatchConsole final : public LocalConsole {
 public:
  // Serves node<node>.sock in doorDir. When the socket cannot be made (a door already
  // serves that node, a path that will not take a socket...) the console is plain headless.
  WatchConsole(const std::string& doorDir, int node);
  ~WatchConsole() override;
  WatchConsole(const WatchConsole&) = delete;
  WatchConsole& operator=(const WatchConsole&) = delete;

  void render(const ScreenImage& image) override;
  std::string readKey() override;
  bool keyPending() override;
  void bell() override;
  // An epoll descriptor holding the listening socket and the watcher: readable when a
  // watcher connects or sends a key. -1 when not listening.
  int waitFd() const override;
  // Drops the watcher, closes the socket and removes its file. Safe to call more than once.
  void restore() override;
  // Headless only when there is no socket to watch through.
  bool headless() const override { return !listening(); }

  bool listening() const { return listenFd_ >= 0; }
  // Why the node has no watch socket, for the sysop's log: "" when it has one, or when
  // the reason needs no word (a door already serves the node, a non-socket in its place).
  const std::string& notice() const { return notice_; }
  bool attached() const { return watcherFd_ >= 0; }
  // Takes waiting connections and the watcher's keys now (readKey/keyPending do this).
  void serve();

 private:
  void openSocket(const std::string& doorDir);
  void acceptPending();
  void takeWatcher(int fd);
  void readWatcher();
  // Takes the whole messages in fromWatcher_; false when the watcher had to go.
  bool takeMessages();
  void refuseWatcher(const std::string& why);
  void sendScreen();
  bool sendMessage(const void* data, std::size_t size);
  void dropWatcher();

  int node_;
  int dirFd_ = -1;
  int listenFd_ = -1;
  int watcherFd_ = -1;
  int epollFd_ = -1;
  std::uint64_t socketDevice_ = 0, socketInode_ = 0;
  std::string notice_;
  ScreenImage last_;
  std::string fromWatcher_;  // a message not yet whole
  std::deque<std::string> keys_;
};

// What a door on `node` will make of what stands at node<N>.sock in doorDir, seen without
// connecting to it: "" when it will serve its socket there (nothing is there, it is this
// user's, or a stale one it replaces); else why it runs without one, or what it replaces.
// `replaced` tells which.
std::string watchSocketNote(const std::string& doorDir, int node, bool& replaced);

// The watcher's side, for `parwick-admin watch`.
class WatchClient {
 public:
  enum class Attach {
    Attached,  // the door sent its screen
    NoDoor,    // nothing serves that node (no socket file, or a stale one)
    Refused,   // the door said no; reason() holds its line, as glyphs
    Untrusted, // the peer runs as a user other than this one, root or the directory's owner
    Failed,    // anything else; reason() says what
  };

  WatchClient() = default;
  ~WatchClient();
  WatchClient(const WatchClient&) = delete;
  WatchClient& operator=(const WatchClient&) = delete;

  // Connects and waits up to timeoutMs for the door's first message.
  Attach attach(const std::string& doorDir, int node, int timeoutMs = 10000);
  const std::string& reason() const { return reason_; }

  // Readable when the door sent something or hung up.
  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }
  // Reads what has arrived without waiting. True when the screen changed.
  bool receive();
  // Whether the door rang the bell since the last call.
  bool takeBell();
  const ScreenImage& screen() const { return screen_; }
  // Sends one local key, as its console classified it, in a message of its own ("" sends
  // nothing). False when the door is gone; reason() then holds the door's line, if any.
  bool sendKey(std::string_view key);
  void close();

 private:
  bool parse();  // consumes whole messages from in_; true when the screen changed
  bool takeRefusal();
  int fd_ = -1;
  std::string in_;
  std::string reason_;
  ScreenImage screen_;
  bool haveScreen_ = false;
  bool bell_ = false;
};

}  // namespace tavrin
