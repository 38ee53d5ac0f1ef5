// parwick-admin watch, run as the sysop runs it, against a node served in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/watch_console.h"
#include "support/door_drive.h"
#include "tavrin/testing/pty.h"

namespace {

namespace fs = std::filesystem;
using tavrin::WatchConsole;

struct AdminRun {
  int status = -1;
  std::string out, err;
};

// Runs parwick-admin with args; while it runs, `door` (if any) serves its node.
AdminRun admin(std::vector<std::string> args, WatchConsole* door = nullptr) {
  // Close-on-exec keeps the child from inheriting the original pipe ends; the copies dup2 makes on
  // 1 and 2 lose that flag and so survive execv.
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  args.insert(args.begin(), PARWICK_ADMIN_BINARY);
  // These pointers borrow the strings in args, so the program path has to be inserted first: a
  // later insert could move them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While this process holds a write end, the pipe never reports end of file and the loop below
  // would not finish.
  close(out[1]);
  close(err[1]);
  AdminRun run;
  // The pipes must stay at indexes 0 and 1, which the read loop uses; the door's descriptor only
  // wakes poll.
  std::vector<pollfd> fds = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  if (door) fds.push_back({door->waitFd(), POLLIN, 0});
  int open = 2;
  while (open > 0) {
    // The timeout ends one wait, not the run: the loop goes on until both pipes have closed.
    poll(fds.data(), fds.size(), 5000);
    if (door) door->serve();
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer is gone and that holds no data may report POLLHUP without POLLIN;
      // testing POLLIN alone would miss the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished pipe keeps its place without waking
        // the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  waitpid(pid, &run.status, 0);
  // An exit code replaces the raw wait status: 127 if execv failed, -1 if a signal ended the
  // child.
  run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  return run;
}

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "admin-watch-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  // Tests declare the directory before the door, so the door is destroyed first, while its
  // directory still exists.
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

TEST(AdminWatch, HelpNamesTheDetachKey) {
  AdminRun run = admin({"watch", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Usage: parwick-admin watch [--once] DOORDIR NODE"), std::string::npos);
  EXPECT_NE(run.out.find("Ctrl-]"), std::string::npos);
}

TEST(AdminWatch, UsageErrors) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"watch"}, {"watch", "/tmp"}, {"watch", "/tmp", "one"}, {"watch", "--bogus", "/tmp", "1"}}) {
    AdminRun run = admin(args);
    // Each argument list has a different length, so the size names the failing case.
    EXPECT_EQ(run.status, 2) << args.size();
    EXPECT_NE(run.err.find("Usage:"), std::string::npos);
  }
}

TEST(AdminWatch, SaysWhenNoDoorRunsOnTheNode) {
  TempDir dir;
  AdminRun run = admin({"watch", dir.path, "3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "parwick-admin watch: no door is running on node 3 in " + dir.path + ": there is no node3.sock\n");
}

TEST(AdminWatch, OncePrintsTheNodesScreen) {
  TempDir dir;
  WatchConsole door(dir.path, 1);
  tavrin::ScreenImage image;
  const std::string text = "Castle Parwick";
  for (std::size_t i = 0; i < text.size(); ++i)
    image.at(2, 5 + static_cast<int>(i)).ch = static_cast<std::uint8_t>(text[i]);
  door.render(image);
  AdminRun run = admin({"watch", "--once", dir.path, "1"}, &door);
  EXPECT_EQ(run.status, 0) << run.err;
  // 25 rows: an empty first, "Castle Parwick" from column 5 after four blanks, then 23 empty ones.
  // Trailing blanks are not printed.
  EXPECT_EQ(run.out, "\n    Castle Parwick\n" + std::string(23, '\n'));
}

TEST(AdminWatch, PrintsTheDoorsReasonWhenTurnedAway) {
  TempDir dir;
  WatchConsole door(dir.path, 1);
  // Hold the node with a watcher of our own.
  int held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir.path + "/" + tavrin::watchSocketName(1);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // connect returns once the connection is queued, before any accept, so one thread can play both
  // sides; the loop below then serves until the door counts this watcher.
  ASSERT_EQ(connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  while (!door.attached()) door.serve();

  AdminRun run = admin({"watch", dir.path, "1"}, &door);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "parwick-admin watch: busy: another watcher is attached to node 1\n");
  // Held open until here, since closing it earlier could free the node for the run under test.
  close(held);
}

TEST(AdminWatch, FollowingNeedsATerminal) {
  TempDir dir;
  WatchConsole door(dir.path, 1);
  // admin gives the child /dev/null and two pipes, so none of its standard streams is a terminal.
  AdminRun run = admin({"watch", dir.path, "1"}, &door);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("must be a terminal"), std::string::npos);
}

// Following a node on a terminal: the sysop's F1 reaches the door as a local key, Ctrl-]
// detaches. Needs the terminal console; skipped while there is none.
TEST(AdminWatch, FollowsOnATerminalPassesF1AndDetaches) {
  // Generous: a sanitizer build on a loaded machine takes its time.
  constexpr int kWait = 60000;
  TempDir dir;
  WatchConsole door(dir.path, 1);
  tavrin::ScreenImage image;
  image.at(1, 1).ch = 'C';
  door.render(image);

  tavrin::test::PtyOptions options = tavrin::test::xtermTerminal();
  auto sysop = tavrin::test::PtyProcess::exec(PARWICK_ADMIN_BINARY, {"watch", dir.path, "1"}, options);
  sysop.serveAlongside(door.waitFd(), [&] { door.serve(); });
  // Also stops when the program exits, so an early failure doesn't use up the whole wait.
  sysop.waitFor([&] { return door.attached() || !sysop.running(); }, kWait);
  if (!door.attached()) {
    sysop.waitForExit(kWait);
    if (sysop.transcript().find("must be a terminal") != std::string::npos)
      GTEST_SKIP() << "no terminal console in this build";
  }
  ASSERT_TRUE(door.attached()) << sysop.transcript();

  sysop.write("\x1bOP");  // F1
  std::string key;
  sysop.waitFor([&] { return !(key = door.readKey()).empty(); }, kWait);
  // The length is given because the key starts with a NUL, at which a plain literal would end as
  // an empty string.
  EXPECT_EQ(key, std::string("\0\x3B", 2));

  sysop.write("\x1d");  // Ctrl-]
  auto status = sysop.waitForExit(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0)) << "code " << status->code << ", signal " << status->signal;
  // The terminal has been drained to its end: the farewell is there or was never sent.
  EXPECT_NE(sysop.transcript().find("Detached from node 1"), std::string::npos) << sysop.transcript();
  // The program's exit and the door's noticing it are separate events, so this waits rather than
  // checking once.
  EXPECT_TRUE(sysop.waitFor([&] { return !door.attached(); }, kWait));
}

}  // namespace
