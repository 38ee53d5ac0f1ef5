// The door's node socket against what others leave or plant in the door's directory: a
// stale socket of another user, a link swapped in as the door makes its socket. The real
// door in driver mode on a pseudo-terminal; the other user is another user id, so these
// run as root.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/watch_console.h"
#include "support/admin_run.h"
#include "tavrin/testing/door_files.h"
#include "support/door_run.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

void giveTo(const fs::path& root, uid_t owner) {
  ASSERT_EQ(lchown(root.c_str(), owner, owner), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(lchown(e.path().c_str(), owner, owner), 0);
}

std::function<void()> asUser(uid_t uid) {
  return [uid] {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
  };
}

// The caller leaves from the castle; the door exits 0.
void leaveFromTheCastle(DoorRun& run) {
  run.keyAfter("<More>", " ");
  run.awaitCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", " ");
  EXPECT_EQ(run.exitCode(), 0);
}

std::string errorLog(const DoorDir& dir) {
  for (const fs::path& p : {dir.host / "TAVRIN.ERR", dir.door / "TAVRIN.ERR"})
    if (fs::exists(p)) return readBytes(p);
  return "";
}

// A stale socket that root left: a door of another user replaces it and can be watched.
TEST(WatchSocketE2E, AStaleSocketOfAnotherUserIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be two users";
  DoorDir dir;
  dir.layOut();
  giveTo(dir.root, kOther);
  const fs::path socket = dir.door / watchSocketName(1);
  leaveStaleSocket(socket, 0);
  DoorRun run(dir, {"/CP" + dir.door.string(), "/N1"}, true, asUser(kOther));
  run.answerDetection();
  WatchClient watcher;
  ASSERT_EQ(watcher.attach(dir.door.string(), 1, kDoorWait), WatchClient::Attach::Attached) << watcher.reason();
  struct stat st {};
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  watcher.close();
  leaveFromTheCastle(run);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// One it may not remove (a sticky directory of root's) is left, and the door says why
// in the error log, once.
TEST(WatchSocketE2E, AStaleSocketThatCannotBeReplacedIsLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be two users";
  DoorDir dir;
  dir.layOut();
  giveTo(dir.root, kOther);
  ASSERT_EQ(lchown(dir.door.c_str(), 0, 0), 0);
  fs::permissions(dir.door, fs::perms::all | fs::perms::sticky_bit);
  const fs::path socket = dir.door / watchSocketName(1);
  leaveStaleSocket(socket, 0);
  DoorRun run(dir, {"/CP" + dir.door.string(), "/N1"}, true, asUser(kOther));
  run.answerDetection();
  leaveFromTheCastle(run);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  const std::string log = errorLog(dir);
  const std::string line = "node1.sock in the door's directory belongs to another user (uid 0) and cannot be "
                           "replaced; remove it to watch node 1\r\n";
  EXPECT_EQ(log.size() > line.size() ? log.substr(log.size() - line.size()) : log, line) << log;
  EXPECT_EQ(log.size(), 19 + line.size()) << log;  // the one line: date, time and message
}

// A socket of another user that answers at the node's name: that user's door serves the
// node. The door leaves it, says in the log that it runs without a watch socket and why, and
// check names it.
TEST(WatchSocketE2E, ALiveSocketOfAnotherUserIsLoggedAndNamedByCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a socket to another user";
  DoorDir dir;
  dir.layOut();
  const fs::path socket = dir.door / watchSocketName(1);
  const int live = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(live, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(live, 8), 0);
  ASSERT_EQ(::lchown(socket.c_str(), kOther, kOther), 0);

  const AdminResult r = runAdmin({"check", dir.door.string(), "1"});
  EXPECT_NE(r.out.find("\nnote    " + socket.string() + "\n  read:      the live socket of nobody (uid 65534), whose "
                       "door serves the node now: this door runs without a watch socket (nobody can watch it) and "
                       "logs why\n"),
            std::string::npos)
      << r.out;

  DoorRun run(dir, {"/CP" + dir.door.string(), "/N1"});
  run.answerDetection();
  leaveFromTheCastle(run);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
  EXPECT_NE(errorLog(dir).find("node1.sock in the door's directory is the live socket of another user (uid 65534), "
                               "whose door serves node 1: this door runs without a watch socket\r\n"),
            std::string::npos)
      << errorLog(dir);
  ::close(live);
}

// A stale socket that is gone by the time the door removes it (a node moved from another
// machine, whose door took it away): the name is free, the door binds and can be watched,
// and no false "belongs to another user" is logged.
TEST(WatchSocketE2E, AStaleSocketAlreadyGoneIsBound) {
  DoorDir dir;
  dir.layOut();
  const fs::path socket = dir.door / watchSocketName(1);
  leaveStaleSocket(socket);
  const std::string doorDir = dir.door.string();
  DoorRun run(dir, {"/CP" + doorDir, "/N1"}, true, [doorDir] {
    preloadIntoDoor(PARWICK_FAULT_SHIM);
    ::setenv("PARWICK_TEST_FAULT_DIRS", doorDir.c_str(), 1);
    ::setenv("PARWICK_TEST_FAULT", "unlinkat node1.sock 1 2 after", 1);  // ENOENT once it is gone
  });
  run.answerDetection();
  WatchClient watcher;
  ASSERT_EQ(watcher.attach(dir.door.string(), 1, kDoorWait), WatchClient::Attach::Attached) << watcher.reason();
  watcher.close();
  leaveFromTheCastle(run);
  EXPECT_EQ(errorLog(dir).find("belongs to another user"), std::string::npos) << errorLog(dir);
}

// Runs the traced child to the return of its first bind that succeeded, calls atBind,
// and lets the child go on untraced. False when the child ended first.
bool afterFirstBind(pid_t pid, const std::function<void()>& atBind) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;  // stopped at its exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  std::uint64_t entered = 0;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) return false;
    signal = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // a signal for the child: deliver it
      continue;
    }
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return false;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entered = info.entry.nr;
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && entered == SYS_bind && info.exit.rval == 0) {
      atBind();
      return ptrace(PTRACE_DETACH, pid, nullptr, 0) == 0;
    }
  }
}

// A link swapped in for the socket right after the door's bind: nothing is changed
// through it, the door serves no socket there and leaves the link as it found it.
TEST(WatchSocketE2E, ALinkSwappedInAfterBindIsNeverFollowed) {
  DoorDir dir;
  dir.layOut();
  const fs::path victim = dir.root / "victim";
  writeBytes(victim, "keep me\n");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  const fs::path socket = dir.door / watchSocketName(1), planted = dir.door / "planted";
  fs::create_symlink(victim, planted);
  DoorRun run(dir, {"/CP" + dir.door.string(), "/N1"}, true,
              [] { ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); });
  ASSERT_TRUE(afterFirstBind(run.process.pid(), [&] { fs::rename(planted, socket); }));
  run.answerDetection();
  WatchClient watcher;
  EXPECT_EQ(watcher.attach(dir.door.string(), 1, 1000), WatchClient::Attach::Failed);
  EXPECT_TRUE(watcher.reason().starts_with(socket.string() + " is a symbolic link, not a door's socket"))
      << watcher.reason();
  leaveFromTheCastle(run);
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(readBytes(victim), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(socket));
  const std::string line = "node1.sock in the door's directory was replaced as the door made it; node 1 runs "
                           "without a watch socket\r\n";
  EXPECT_TRUE(errorLog(dir).ends_with(line)) << errorLog(dir);
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// parwick-admin check, run as the door's user, names a socket of another user at the
// node's name and what the door will do with it.
TEST(WatchSocketE2E, CheckNamesAStaleSocketOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be two users";
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "in a sticky directory of root's" : "in the door user's directory");
    DoorDir dir;
    dir.layOut();
    giveTo(dir.root, kOther);
    if (sticky) {
      ASSERT_EQ(lchown(dir.door.c_str(), 0, 0), 0);
      fs::permissions(dir.door, fs::perms::all | fs::perms::sticky_bit);
    }
    const fs::path socket = dir.door / watchSocketName(1);
    leaveStaleSocket(socket, 0);
    AdminOptions o;
    const std::string host = dir.host.string();
    o.beforeStart = [host] {
      if (chdir(host.c_str()) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) _exit(126);
    };
    const AdminResult r = runAdmin({"check", dir.door.string(), "1"}, o);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string finding =
        "\nnote    " + socket.string() +
        "\n  read:      a socket of root (uid 0) this user may not connect to, left over from a run as that user; " +
        (sticky ? "the door may not remove it and runs without a watch socket" : "the door replaces it") +
        "\n  meaning:   the door serves its screen only on a socket of its own there\n  do:        " +
        (sticky ? "remove it (as its owner or root), so the next door on the node can make its socket"
                : "nothing: the door replaces it") +
        "\n";
    EXPECT_NE(r.out.find(finding), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tavrin::test
