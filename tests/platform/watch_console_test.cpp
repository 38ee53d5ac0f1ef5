/*
 * Exercises both ends of the watch protocol over real Unix-domain sockets, each test in a
 * temporary directory that stands for the door's. Raw sockets check exact bytes, WatchClient
 * checks the decoded side, and FakeDoor plays a door with scripted answers. A WatchConsole has to
 * be called to make progress, so a test waits on waitFd() and then calls serve(), keyPending() or
 * readKey() itself. Where the client's attach() would block the same thread, it runs on a second
 * one that is joined before its result is read.
 */
#include "platform/watch_console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Tests declare it ahead of their console, so reverse destruction closes the console while the
// directory still exists.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "watch-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

std::string socketPath(const std::string& dir, int node = 1) {
  return dir + "/" + watchSocketName(node);
}

// A watcher by hand, to see the door's bytes as they are.
int connectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A stream connect completes once the listener has queued it, before any accept. That lets one
  // thread connect here and serve the console afterwards.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A hang-up counts as readable too, so callers still have to look for end of stream. A negative
// descriptor is ignored by poll, so waiting on -1 runs out the timeout and gives false.
bool readable(int fd, int timeoutMs = 0) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

// Everything the door has sent so far; `eof` tells whether it hung up.
std::string drain(int fd, bool* eof = nullptr) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // recv gives 0 when the peer has hung up and -1 when nothing is waiting, so an empty but open
    // connection reports eof as false.
    if (eof) *eof = (n == 0);
    return out;
  }
}

// The text fills row 3 from column 10 to 23, and the odd cell at (25, 80) is the last one of the
// grid, so a shifted or shortened screen would not compare equal.
ScreenImage sampleImage() {
  ScreenImage image;
  const std::string text = "Castle Parwick";
  for (std::size_t i = 0; i < text.size(); ++i)
    image.at(3, 10 + static_cast<int>(i)) = {static_cast<std::uint8_t>(text[i]), 0x1E};
  image.at(25, 80) = {0xDB, 0x70};
  image.cursorRow = 5;
  image.cursorColumn = 12;
  image.cursorVisible = true;
  return image;
}

// An 8-byte header and then two bytes a cell, character before attribute. The last two header
// bytes are the payload length, low byte first: A0 0F is 0x0FA0, or 4000, for 25 x 80 cells of two
// bytes.
std::string screenMessage(const ScreenImage& image) {
  std::string m = {static_cast<char>(0xFA), 2, 'S', static_cast<char>(image.cursorRow),
                   static_cast<char>(image.cursorColumn), image.cursorVisible ? '\1' : '\0',
                   static_cast<char>(0xA0), 0x0F};
  for (const TextCell& c : image.cells) {
    m.push_back(static_cast<char>(c.ch));
    m.push_back(static_cast<char>(c.attr));
  }
  return m;
}

// What a watcher sends for one key.
std::string keyMessage(const std::string& key, char version = 2, char kind = 'K') {
  // The same 8-byte header with the three cursor bytes zero, so "k" becomes FA 02 'K' 00 00 00 01
  // 00 'k', nine bytes. Version and kind are parameters so that tests can build messages the door
  // must refuse or skip.
  std::string m = {static_cast<char>(0xFA), version, kind, 0, 0, 0, static_cast<char>(key.size()),
                   static_cast<char>(key.size() >> 8)};
  return m + key;
}

// MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE that
// ends the test program. A failed ASSERT returns only from this helper; the calling test goes on.
void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything until the door hangs up.
std::string drainToEnd(int fd) {
  bool eof = false;
  std::string got;
  while (!eof) {
    got += drain(fd, &eof);
    // Five seconds of silence without a hang-up ends the wait, and the caller gets what had come
    // so far.
    if (!eof && !readable(fd, 5000)) break;
  }
  return got;
}

// Serves until the console has taken the pending connection.
void serveUntilAttached(WatchConsole& console) {
  // Gives up after 1000 rounds of at most 10 ms of waiting, about ten seconds, so a console that
  // never attaches fails the caller's next check instead of hanging the run.
  for (int i = 0; i < 1000 && !console.attached(); ++i) {
    readable(console.waitFd(), 10);
    console.serve();
  }
}

TEST(WatchConsole, AttachGetsTheWholeGridAndCursorThenEachChange) {
  TempDir dir;
  WatchConsole console(dir.path, 1);
  ASSERT_TRUE(console.listening());
  EXPECT_FALSE(console.headless());
  ScreenImage image = sampleImage();
  console.render(image);  // no watcher yet: kept, not sent

  int w = connectRaw(socketPath(dir.path));
  ASSERT_GE(w, 0);
  serveUntilAttached(console);
  ASSERT_TRUE(console.attached());
  ASSERT_TRUE(readable(w, 1000));
  // Comparing all the bytes also shows that the earlier render left nothing extra queued: the
  // watcher gets one screen, the latest.
  EXPECT_EQ(drain(w), screenMessage(image));

  console.render(image);  // nothing changed: nothing sent
  EXPECT_FALSE(readable(w));

  image.at(1, 1) = {'X', 0x0C};
  image.cursorColumn = 13;
  console.render(image);
  ASSERT_TRUE(readable(w, 1000));
  EXPECT_EQ(drain(w), screenMessage(image));

  console.bell();
  // A bell is a bare header with length 0 that still carries the cursor of the last render: row 5,
  // column 13 as moved above, visible.
  const std::string bell = {static_cast<char>(0xFA), 2, 'B', 5, 13, 1, 0, 0};
  EXPECT_EQ(drain(w), bell);
  close(w);
}

TEST(WatchConsole, SocketIsPrivateAndGoneAfterRestore) {
  TempDir dir;
  const std::string path = socketPath(dir.path, 3);
  {
    WatchConsole console(dir.path, 3);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits, so the mode has to be exactly read and
    // write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    console.restore();
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(console.headless());
    EXPECT_EQ(console.waitFd(), -1);
    console.restore();  // twice is harmless
  }
  {
    WatchConsole console(dir.path, 3);
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }  // the destructor removes it too
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(WatchConsole, EachWatcherMessageIsOneLocalKey) {
  TempDir dir;
  WatchConsole console(dir.path, 1);
  int w = connectRaw(socketPath(dir.path));
  serveUntilAttached(console);
  ASSERT_TRUE(console.attached());

  // Ctrl-Space is a lone NUL: it stays one key and never makes the next one a SysOp key.
  const std::string nul(1, '\0');
  // The length is given because a C string would end at the leading NUL. 0x3B is also ';' and 0x3E
  // is '>', so a lone NUL followed by '>' has the same bytes as f4, and only the message
  // boundaries tell them apart.
  const std::string f1("\0\x3B", 2), f4("\0\x3E", 2);
  sendAll(w, keyMessage("a") + keyMessage(f1) + keyMessage(";") + keyMessage(f4) + keyMessage(nul) +
                 keyMessage("=") + keyMessage(nul) + keyMessage(">") + keyMessage(nul) + keyMessage("x"));
  readable(console.waitFd(), 1000);
  // No serve() comes first: keyPending() has to fetch the bytes from the socket itself.
  EXPECT_TRUE(console.keyPending());
  for (const std::string& key : {std::string("a"), f1, std::string(";"), f4, nul, std::string("="), nul,
                                 std::string(">"), nul, std::string("x")})
    EXPECT_EQ(console.readKey(), key);
  EXPECT_FALSE(console.keyPending());
  EXPECT_EQ(console.readKey(), "");

  // Kinds the door does not know, and keys of no length it knows, are skipped.
  const std::string f2("\0\x3C", 2);
  // Skipped here are an unknown kind, lengths 0 and 3, and a two-byte key that does not begin with
  // NUL. That f2 still arrives whole shows each skipped payload was consumed to its end.
  sendAll(w, keyMessage("zz", 2, 'Z') + keyMessage("") + keyMessage("abc") + keyMessage("ab") + keyMessage(f2));
  readable(console.waitFd(), 1000);
  EXPECT_EQ(console.readKey(), f2);
  EXPECT_EQ(console.readKey(), "");

  // A message may come in pieces.
  const std::string q = keyMessage("q");
  // Five bytes stop inside the header, before the length field, so the console must keep the piece
  // without knowing yet how long the message will be.
  sendAll(w, q.substr(0, 5));
  readable(console.waitFd(), 1000);
  EXPECT_FALSE(console.keyPending());
  sendAll(w, q.substr(5));
  readable(console.waitFd(), 1000);
  EXPECT_EQ(console.readKey(), "q");
  EXPECT_TRUE(console.attached());
  close(w);
}

TEST(WatchConsole, HalfAMessageDiesWithItsWatcher) {
  TempDir dir;
  WatchConsole console(dir.path, 1);
  int w = connectRaw(socketPath(dir.path));
  serveUntilAttached(console);
  // The second message is ten bytes and is cut to nine: its header promises two bytes of key but
  // only the NUL arrives.
  sendAll(w, keyMessage("k") + keyMessage(std::string("\0\x3E", 2)).substr(0, 9));
  close(w);
  for (int i = 0; i < 100 && console.attached(); ++i) {
    readable(console.waitFd(), 10);
    console.serve();
  }
  EXPECT_FALSE(console.attached());
  // A key that was complete before the hang-up can still be read after the watcher is gone.
  EXPECT_EQ(console.readKey(), "k");

  int next = connectRaw(socketPath(dir.path));
  serveUntilAttached(console);
  ASSERT_TRUE(console.attached());
  // Were the old fragment kept, the first byte of this message, 0xFA, would be taken as the
  // missing half of the old key and "q" would be lost.
  sendAll(next, keyMessage("q"));
  readable(console.waitFd(), 1000);
  EXPECT_EQ(console.readKey(), "q");
  EXPECT_EQ(console.readKey(), "");
  close(next);
}

// Each case runs against a fresh console and checks the same course: the screen, the offending
// bytes, one line of refusal, a hang-up, and then a free node.
TEST(WatchConsole, AWatcherOfAnotherVersionIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    std::string sent;
    std::string line;
  };
  const std::string speaks = "refused: the door on node 1 speaks watch protocol version 2";
  // The first case has no 0xFA lead byte, so the door has no version to name; the next two carry
  // one in the header. The 65-byte key has the right version and is refused for its length, unlike
  // the 3-byte key that is merely skipped in the test above.
  const std::vector<Case> cases = {
      {"version 1 keys, back to back", std::string("\0=k", 3), speaks + ", and the watcher does not\n"},
      {"a message of version 1", keyMessage("k", 1), speaks + ", the watcher version 1\n"},
      {"a message of version 3", keyMessage("k", 3), speaks + ", the watcher version 3\n"},
      {"a message too long", keyMessage(std::string(65, 'k')),
       "refused: the watcher broke watch protocol version 2 (a message of 65 bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WatchConsole console(dir.path, 1);
    console.render(sampleImage());
    int w = connectRaw(socketPath(dir.path));
    serveUntilAttached(console);
    ASSERT_TRUE(readable(w, 1000));
    EXPECT_EQ(drain(w), screenMessage(sampleImage()));  // the door speaks first
    sendAll(w, c.sent);
    for (int i = 0; i < 100 && console.attached(); ++i) {
      readable(console.waitFd(), 10);
      console.serve();
    }
    EXPECT_FALSE(console.attached());
    // An exact match up to the hang-up: the reason is the last thing sent, with no further screen
    // before or after it.
    EXPECT_EQ(drainToEnd(w), c.line);
    EXPECT_EQ(console.readKey(), "");  // nothing it sent became a key
    close(w);

    int next = connectRaw(socketPath(dir.path));  // the node is free again
    serveUntilAttached(console);
    EXPECT_TRUE(console.attached());
    close(next);
  }
}

TEST(WatchConsole, ASecondWatcherIsTurnedAwayWithItsReason) {
  TempDir dir;
  WatchConsole console(dir.path, 1);
  int first = connectRaw(socketPath(dir.path));
  serveUntilAttached(console);
  int second = connectRaw(socketPath(dir.path));
  ASSERT_GE(second, 0);
  readable(console.waitFd(), 1000);
  // A single serve() must both accept the second connection and answer it, while the first stays
  // attached.
  console.serve();

  ASSERT_TRUE(readable(second, 1000));
  // The line and the hang-up may be seen separately, so reading goes on until end of stream
  // instead of stopping at the first bytes.
  bool eof = false;
  std::string answer = drain(second, &eof);
  while (!eof && readable(second, 1000)) answer += drain(second, &eof);
  EXPECT_EQ(answer, "busy: another watcher is attached to node 1\n");
  EXPECT_TRUE(eof);
  EXPECT_TRUE(console.attached());  // the first one stays
  close(first);
  close(second);
}

TEST(WatchConsole, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  // mkdtemp makes the directory 0700. Search permission for others lets the child reach the
  // socket, so that the socket's own mode is what stops it.
  ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
  WatchConsole console(dir.path, 1);
  const std::string path = socketPath(dir.path);

  // The socket's mode keeps other users out by itself; open it up to reach the check
  // of the peer's user id behind it.
  auto childAnswer = [&]() {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      std::string result;
      // The id must be neither the door's nor root's, as both of those may watch.
      if (setuid(65534) != 0) {
        result = "setuid failed";
      } else {
        int fd = connectRaw(path);
        if (fd < 0) {
          result = std::string("connect: ") + std::strerror(errno);
        } else {
          char buf[256];
          ssize_t n;
          while (readable(fd, 5000) && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            result.append(buf, static_cast<std::size_t>(n));
        }
      }
      [[maybe_unused]] auto written = write(pipeFds[1], result.data(), result.size());
      // _exit skips the destructors and exit handlers of the forked copy, which belong to the
      // parent's test run.
      _exit(0);
    }
    // With its own write end still open the parent would never see end of file in the read loop
    // below.
    close(pipeFds[1]);
    // The pipe turns readable when the child writes its result or exits, which ends the serving
    // loop in either case.
    while (!readable(pipeFds[0])) {
      readable(console.waitFd(), 10);
      console.serve();
      EXPECT_FALSE(console.attached());
    }
    std::string answer;
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    return answer;
  };

  EXPECT_EQ(childAnswer(), "connect: Permission denied");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(childAnswer(), "refused: only the door's own user or root may watch node 1\n");
  EXPECT_FALSE(console.attached());
}

TEST(WatchConsole, AStaleSocketIsReplaced) {
  TempDir dir;
  const std::string path = socketPath(dir.path);
  {  // a door killed without its way out leaves its socket behind
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Closing a bound Unix socket does not remove its file, which is how the leftover is made.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  WatchConsole console(dir.path, 1);
  // bind fails on a path that already exists, so listening here means the dead socket was removed
  // first.
  ASSERT_TRUE(console.listening());
  int w = connectRaw(path);
  ASSERT_GE(w, 0);
  serveUntilAttached(console);
  EXPECT_TRUE(console.attached());
  close(w);
}

TEST(WatchConsole, ALiveDoorKeepsItsNode) {
  TempDir dir;
  const std::string path = socketPath(dir.path);
  WatchConsole first(dir.path, 1);
  {
    // The second console finds a listener that answers at the path, so it stays headless, and its
    // calls do nothing instead of failing.
    WatchConsole second(dir.path, 1);
    EXPECT_FALSE(second.listening());
    EXPECT_TRUE(second.headless());
    EXPECT_EQ(second.waitFd(), -1);
    EXPECT_EQ(second.readKey(), "");
    second.render(sampleImage());
  }  // and does not take the first door's socket file with it
  // Connecting through the path, after the second console's destructor has run, shows that the
  // file is still there and still leads to the first.
  int w = connectRaw(path);
  ASSERT_GE(w, 0);
  serveUntilAttached(first);
  EXPECT_TRUE(first.attached());
  close(w);
}

TEST(WatchConsole, AFileThatIsNoSocketIsLeftAlone) {
  TempDir dir;
  const std::string path = socketPath(dir.path);
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fclose(f); }
  {
    // The scope ends before the check below, so it covers both the constructor, which might
    // replace the file, and the destructor, which might remove it.
    WatchConsole console(dir.path, 1);
    EXPECT_TRUE(console.headless());
  }
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(WatchConsole, NoDirectoryMeansHeadless) {
  // Without a socket the console must still take every call a door makes; the last three pass by
  // simply returning.
  auto console = std::make_unique<WatchConsole>("/nonexistent/parwick", 1);
  EXPECT_TRUE(console->headless());
  EXPECT_EQ(console->waitFd(), -1);
  EXPECT_FALSE(console->keyPending());
  console->render(sampleImage());
  console->bell();
  console->restore();
}

TEST(WatchConsole, AWatcherThatNeverReadsIsDroppedAndRenderGoesOn) {
  TempDir dir;
  WatchConsole console(dir.path, 1);
  int w = connectRaw(socketPath(dir.path));
  serveUntilAttached(console);
  ASSERT_TRUE(console.attached());

  // The two images differ in one cell, so every render in the loop is a change and has to be sent;
  // repeating one image would send nothing.
  ScreenImage a = sampleImage(), b = sampleImage();
  b.at(1, 1).ch = '*';
  // 5000 screens of 4008 bytes are about 20 MB, far more than a socket holds unread, so the
  // console must drop the watcher or block here for good.
  for (int i = 0; i < 5000; ++i) console.render(i % 2 ? a : b);
  EXPECT_FALSE(console.attached());

  // What it did get is whole messages; the door serves the next watcher as usual.
  bool eof = false;
  std::string got;
  while (!eof) {
    got += drain(w, &eof);
    if (!eof) readable(w, 1000);
  }
  // A screen is 8 + 4000 bytes, so a remainder would mean that the connection was cut in the
  // middle of a message.
  EXPECT_EQ(got.size() % screenMessage(a).size(), 0u);
  close(w);
  int next = connectRaw(socketPath(dir.path));
  serveUntilAttached(console);
  EXPECT_TRUE(console.attached());
  close(next);
}

TEST(WatchConsole, WaitFdWakesOnAConnectAndOnAKey) {
  TempDir dir;
  WatchConsole console(dir.path, 1);
  ASSERT_GE(console.waitFd(), 0);
  // An idle descriptor must stay quiet, here and after each event below; otherwise a door that
  // sleeps on it would spin.
  EXPECT_FALSE(readable(console.waitFd()));

  int w = connectRaw(socketPath(dir.path));
  EXPECT_TRUE(readable(console.waitFd(), 1000));
  EXPECT_FALSE(console.keyPending());  // takes the watcher
  EXPECT_TRUE(console.attached());
  EXPECT_FALSE(readable(console.waitFd()));

  sendAll(w, keyMessage("k"));
  EXPECT_TRUE(readable(console.waitFd(), 1000));
  EXPECT_EQ(console.readKey(), "k");
  EXPECT_FALSE(readable(console.waitFd()));
  close(w);
}

// The path is at least 200 characters, beyond what sun_path holds. connectRaw would cut it short,
// so WatchClient does the connecting.
TEST(WatchConsole, ADoorDirectoryTooLongForASocketAddressStillServes) {
  TempDir dir;
  std::string deep = dir.path;
  while (deep.size() < 200) deep += "/a-rather-long-directory-name";
  fs::create_directories(deep);
  WatchConsole console(deep, 2);
  ASSERT_TRUE(console.listening());
  EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath(deep, 2))));

  WatchClient client;
  WatchClient::Attach result{};
  // attach() blocks until the door answers, and the door answers only while this thread serves it.
  std::thread watcher([&] { result = client.attach(deep, 2, 5000); });
  serveUntilAttached(console);
  watcher.join();
  EXPECT_EQ(result, WatchClient::Attach::Attached);
  console.restore();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath(deep, 2))));
}

TEST(WatchClient, FollowsTheScreenAndSendsKeys) {
  TempDir dir;
  WatchConsole console(dir.path, 4);
  ScreenImage image = sampleImage();
  console.render(image);

  WatchClient client;
  WatchClient::Attach result{};
  std::thread watcher([&] { result = client.attach(dir.path, 4, 5000); });
  serveUntilAttached(console);
  watcher.join();
  ASSERT_EQ(result, WatchClient::Attach::Attached);
  EXPECT_EQ(client.screen().cells, image.cells);
  EXPECT_EQ(client.screen().cursorRow, 5);
  EXPECT_EQ(client.screen().cursorColumn, 12);
  EXPECT_TRUE(client.screen().cursorVisible);

  image.at(2, 2).ch = '#';
  image.cursorVisible = false;
  console.render(image);
  console.bell();
  ASSERT_TRUE(readable(client.fd(), 1000));
  // The changed screen and the bell are both in the socket by now, and one receive() has to take
  // in the two messages.
  EXPECT_TRUE(client.receive());
  EXPECT_EQ(client.screen().at(2, 2).ch, '#');
  EXPECT_FALSE(client.screen().cursorVisible);
  EXPECT_TRUE(client.takeBell());
  // takeBell() clears what it reports, so one bell rings once.
  EXPECT_FALSE(client.takeBell());

  EXPECT_TRUE(client.sendKey(std::string("\0\x3B", 2)));
  readable(console.waitFd(), 1000);
  EXPECT_EQ(console.readKey(), std::string("\0\x3B", 2));

  console.restore();  // the door's way out
  ASSERT_TRUE(readable(client.fd(), 1000));
  client.receive();
  EXPECT_FALSE(client.connected());
}

TEST(WatchClient, SaysWhenNoDoorRunsOrTheDoorSaysNo) {
  TempDir dir;
  WatchClient client;
  EXPECT_EQ(client.attach(dir.path, 1, 1000), WatchClient::Attach::NoDoor);

  {
    // Comes and goes at once: a door that ended properly must look the same to a client as one
    // that never ran.
    WatchConsole gone(dir.path, 1);
  }
  EXPECT_EQ(client.attach(dir.path, 1, 1000), WatchClient::Attach::NoDoor);

  WatchConsole console(dir.path, 1);
  int first = connectRaw(socketPath(dir.path));
  serveUntilAttached(console);
  WatchClient::Attach result{};
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    result = client.attach(dir.path, 1, 5000);
    done = true;
  });
  // serveUntilAttached would return at once, as the first watcher is already attached, so the
  // console is served until the client has its answer.
  while (!done) {
    readable(console.waitFd(), 10);
    console.serve();
  }
  watcher.join();
  EXPECT_EQ(result, WatchClient::Attach::Refused);
  // The reason is the door's line without the newline that ends it on the wire.
  EXPECT_EQ(client.reason(), "busy: another watcher is attached to node 1");
  close(first);
}

// A door of some version by hand: it listens on the node's socket and, once a watcher
// connects, sends `greeting`, reads what the watcher sends, then says `farewell` and hangs up.
class FakeDoor {
 public:
  FakeDoor(const std::string& dir, std::string greeting, std::string farewell)
      : listenFd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath(dir).c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening before the thread starts means a client may connect as soon as the constructor
    // returns.
    EXPECT_EQ(listen(listenFd_, 1), 0);
    thread_ = std::thread([this, greeting, farewell] {
      const int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      // With no farewell the door hangs up straight after its greeting and `heard` stays empty.
      if (!farewell.empty()) {
        if (readable(fd, 5000)) heard = drain(fd);
        send(fd, farewell.data(), farewell.size(), MSG_NOSIGNAL);
      }
      shutdown(fd, SHUT_RDWR);
      close(fd);
    });
  }
  ~FakeDoor() {
    // The thread sits in accept until someone connects, so a test that makes a FakeDoor must also
    // connect to it, or this join never returns.
    thread_.join();
    close(listenFd_);
  }
  // Filled before the farewell goes out, so it is complete once the client has seen the hang-up.
  std::string heard;

 private:
  int listenFd_;
  std::thread thread_;
};

TEST(WatchClient, ADoorOfAnotherVersionIsRefusedWithBothVersionsNamed) {
  TempDir dir;
  std::string v1 = screenMessage(sampleImage());
  // Byte 1 of the header is the protocol version; the rest stays a well-formed screen.
  v1[1] = 1;
  {
    FakeDoor door(dir.path, v1, "");
    WatchClient client;
    EXPECT_EQ(client.attach(dir.path, 1, 5000), WatchClient::Attach::Failed);
    EXPECT_EQ(client.reason(), "the door speaks watch protocol version 1, this tool version 2");
    EXPECT_FALSE(client.connected());
  }
  // FakeDoor leaves its socket file behind, and the next one could not bind while it exists.
  fs::remove(socketPath(dir.path));
  {
    // One that takes this watcher's screen but then refuses its keys: the watcher keeps
    // the door's line.
    FakeDoor door(dir.path, screenMessage(sampleImage()), "refused: not this one\n");
    WatchClient client;
    ASSERT_EQ(client.attach(dir.path, 1, 5000), WatchClient::Attach::Attached);
    // The fake door waits for these bytes before it sends its farewell.
    client.sendKey("k");
    while (client.connected() && readable(client.fd(), 5000)) client.receive();
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.reason(), "refused: not this one");
    // What the door heard: the key in a message of its own.
    EXPECT_EQ(door.heard, keyMessage("k")) ;
  }
}

}  // namespace
}  // namespace tavrin
