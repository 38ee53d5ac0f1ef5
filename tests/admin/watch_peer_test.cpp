// parwick-admin watch against what may answer on node<N>.sock: a hostile peer (a socket
// server written here, as another user where it matters), and what a directory may hold
// under that name. Nothing the peer sends reaches the sysop's terminal as it stands.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "tavrin/screen_image.h"
#include "platform/watch_console.h"
#include "support/admin_run.h"
#include "support/door_drive.h"
#include "tavrin/testing/pty.h"
#include "support/temp_dir.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

// A screen message of the watch protocol, as a door sends it.
std::string screenMessage(const ScreenImage& image) {
  std::string m = {static_cast<char>(kWatchMagic), static_cast<char>(kWatchVersion), kWatchScreen, 1, 1, 0,
                   static_cast<char>(kWatchScreenPayload & 0xFF), static_cast<char>(kWatchScreenPayload >> 8)};
  for (const TextCell& c : image.cells) {
    m += static_cast<char>(c.ch);
    m += static_cast<char>(c.attr);
  }
  return m;
}

// The status row of a door whose caller's long name is hostile.
ScreenImage hostileScreen() {
  ScreenImage image;
  const std::string name = "\x1b]2;OWNED\x07\x1b[31m\x0e\x9b";
  for (std::size_t i = 0; i < name.size(); ++i)
    image.at(25, 2 + static_cast<int>(i)) = TextCell{static_cast<std::uint8_t>(name[i]), 0x2F};
  return image;
}
const std::string kHostileGlyphs = " \u2190]2;OWNED\u2022\u2190[31m\u266b\u00a2";

// A peer serving node1.sock in dir from a process of its own (as `uid` when given): it
// listens, takes one watcher and runs `script` on it.
class Peer {
 public:
  Peer(const std::string& dir, std::function<void(int)> script, std::optional<uid_t> uid = {}) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      signal(SIGPIPE, SIG_IGN);
      if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
      const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, (dir + "/" + watchSocketName(1)).c_str(), sizeof addr.sun_path - 1);
      umask(0);
      if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0) _exit(125);
      if (write(ready[1], "r", 1) != 1) _exit(124);
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) script(fd);
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the peer did not start";
    close(ready[0]);
  }
  ~Peer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

void sendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Sends bytes, then stays until the watcher hangs up.
std::function<void(int)> says(std::string bytes) {
  return [bytes](int fd) {
    sendAll(fd, bytes);
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  };
}

// Sends bytes over and over, for as long as the watcher takes them.
std::function<void(int)> floods(std::string first, std::string chunk) {
  return [first, chunk](int fd) {
    sendAll(fd, first);
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  };
}

bool printableText(const std::string& out) {
  for (unsigned char c : out)
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
  return true;
}

// What a watcher may use: a small address space, a little processor time.
AdminOptions bounded() {
  AdminOptions o;
  o.beforeStart = [] {
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit memory{256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &memory);
#endif
    const rlimit cpu{20, 20};
    setrlimit(RLIMIT_CPU, &cpu);
  };
  return o;
}

TEST(AdminWatchPeer, OncePrintsEveryCellAsItsGlyph) {
  TempDir dir;
  Peer peer(dir.path(), says(screenMessage(hostileScreen())));
  const AdminResult r = runAdmin({"watch", "--once", dir.path(), "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(24, '\n') + kHostileGlyphs + "\n");
  EXPECT_TRUE(printableText(r.out));
}

// Whatever the peer says, and however it breaks the protocol, is a one-line message in
// glyphs, with exit 1, within a bounded memory.
TEST(AdminWatchPeer, APeerThatBreaksTheProtocolIsDroppedWithAMessage) {
  TempDir dir;
  const std::string where = dir.path() + "/node1.sock";
  std::string wrongScreen = screenMessage(ScreenImage{});
  wrongScreen[6] = 16;
  wrongScreen[7] = 0;
  const struct {
    std::function<void(int)> script;
    std::string says;
  } cases[] = {
      {says("refused: \x1b]2;OWNED\x07 go away\n"), "refused: \u2190]2;OWNED\u2022 go away"},
      {floods("", std::string(65536, 'A')), "the peer on " + where + " sent something that is no watch message"},
      {says(wrongScreen), "the door sent a screen of 16 bytes, not 4000"},
  };
  for (const auto& c : cases) {
    fs::remove(where);
    Peer peer(dir.path(), c.script);
    const AdminResult r = runAdmin({"watch", "--once", dir.path(), "1"}, bounded());
    EXPECT_EQ(r.signal, 0) << c.says;
    EXPECT_EQ(r.code, 1) << c.says;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "parwick-admin watch: " + c.says + "\n");
  }
}

// Following on a terminal: a peer that breaks the protocol later is dropped, and said so.
TEST(AdminWatchPeer, FollowingDropsAPeerThatBreaksTheProtocolLater) {
  TempDir dir;
  Peer peer(dir.path(), floods(screenMessage(hostileScreen()), std::string(4096, '\x1b')));
  PtyOptions o = xtermTerminal();
  PtyProcess watch = PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", dir.path(), "1"}, o);
  auto status = watch.waitForExit(10000);
  ASSERT_TRUE(status && status->exitedWith(1)) << watch.transcript();
  EXPECT_NE(watch.transcript().find("parwick-admin watch: dropped node 1 in " + dir.path() +
                                    ": the door sent something that is no watch message\r\n"),
            std::string::npos)
      << watch.transcript();
  EXPECT_EQ(watch.transcript().find("OWNED\x07"), std::string::npos);
}

// A peer of another user (not the watcher, not root, not the directory's owner) is not
// watched: its frame never reaches the terminal.
TEST(AdminWatchPeer, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // the other user may make its socket here
  Peer peer(dir.path(), says(screenMessage(hostileScreen())), kOther);
  const AdminResult r = runAdmin({"watch", "--once", dir.path(), "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "parwick-admin watch: " + dir.path() + "/node1.sock is served by nobody (uid 65534), who is "
                   "not you, root or the owner of " + dir.path() + ": not watched\n");
}

// The owner of the door's directory is trusted: a root sysop watches the bbs user's door.
TEST(AdminWatchPeer, ThePeerOwningTheDirectoryIsWatched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), kOther, kOther), 0);
  Peer peer(dir.path(), says(screenMessage(hostileScreen())), kOther);
  const AdminResult r = runAdmin({"watch", "--once", dir.path(), "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(24, '\n') + kHostileGlyphs + "\n");
}

// What stands at node1.sock, said with its path and what to do.
TEST(AdminWatchPeer, WhatIsThereInsteadOfADoorIsSaid) {
  TempDir dir;
  const std::string where = dir.path() + "/node1.sock";
  const std::string notASocket = ", not a door's socket: a door leaves it alone and runs without one, so node 1 "
                                 "cannot be watched. Remove it; the next door on node 1 makes its socket";
  const struct {
    std::function<void()> make;
    std::string says;
  } cases[] = {
      {[] {}, "no door is running on node 1 in " + dir.path() + ": there is no node1.sock"},
      {[&] { writeFile(where, "x"); }, where + " is a regular file" + notASocket},
      {[&] { fs::create_symlink("/etc/passwd", where); }, where + " is a symbolic link" + notASocket},
      {[&] { mkfifo(where.c_str(), 0600); }, where + " is a FIFO" + notASocket},
      {[&] { fs::create_directory(where); }, where + " is a directory" + notASocket},
      {[&] {
         WatchConsole gone(dir.path(), 1);
         const fs::path keep = dir.path() + "/kept";
         fs::create_hard_link(where, keep);  // the door's way out removes its name; a killed door's stays
         gone.restore();
         fs::rename(keep, where);
       },
       "no door is running on node 1 in " + dir.path() + ": node1.sock is left over from a door that ended; "
       "the next door on node 1 replaces it"},
  };
  for (const auto& c : cases) {
    fs::remove_all(where);
    c.make();
    const AdminResult r = runAdmin({"watch", dir.path(), "1"});
    EXPECT_EQ(r.code, 1) << c.says;
    EXPECT_EQ(r.err, "parwick-admin watch: " + c.says + "\n");
  }
}

// A stale socket another user left (a test run as root, say) is named with its owner.
TEST(AdminWatchPeer, AStaleSocketOfAnotherUserIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  {
    WatchConsole gone(dir.path(), 1);  // root's socket, mode 0600
    fs::create_hard_link(dir.path() + "/node1.sock", dir.path() + "/kept");
  }
  fs::rename(dir.path() + "/kept", dir.path() + "/node1.sock");
  AdminOptions o;
  o.beforeStart = [] {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(126);
  };
  const AdminResult r = runAdmin({"watch", dir.path(), "1"}, o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "parwick-admin watch: " + dir.path() + "/node1.sock belongs to root (uid 0), and only that "
                   "user or root may connect to it. If no door of that user runs on node 1, it is stale: remove "
                   "it, and the next door makes its own\n");
}

}  // namespace
}  // namespace tavrin::test
