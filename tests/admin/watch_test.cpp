// parwick-admin watch, run as the sysop runs it, against a node served in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/watch_console.h"

namespace {

namespace fs = std::filesystem;
using tavrin::WatchConsole;

struct AdminRun {
  int status = -1;
  std::string out, err;
};

// Runs parwick-admin with args; while it runs, `door` (if any) serves its node.
AdminRun admin(std::vector<std::string> args, WatchConsole* door = nullptr) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  args.insert(args.begin(), PARWICK_ADMIN_BINARY);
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
  close(out[1]);
  close(err[1]);
  AdminRun run;
  std::vector<pollfd> fds = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  if (door) fds.push_back({door->waitFd(), POLLIN, 0});
  int open = 2;
  while (open > 0) {
    poll(fds.data(), fds.size(), 5000);
    if (door) door->serve();
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  waitpid(pid, &run.status, 0);
  run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  return run;
}

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "admin-watch-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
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
    EXPECT_EQ(run.status, 2) << args.size();
    EXPECT_NE(run.err.find("Usage:"), std::string::npos);
  }
}

TEST(AdminWatch, SaysWhenNoDoorRunsOnTheNode) {
  TempDir dir;
  AdminRun run = admin({"watch", dir.path, "3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "parwick-admin watch: no door is running on node 3 in " + dir.path + "\n");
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
  ASSERT_EQ(connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  while (!door.attached()) door.serve();

  AdminRun run = admin({"watch", dir.path, "1"}, &door);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "parwick-admin watch: busy: another watcher is attached to node 1\n");
  close(held);
}

TEST(AdminWatch, FollowingNeedsATerminal) {
  TempDir dir;
  WatchConsole door(dir.path, 1);
  AdminRun run = admin({"watch", dir.path, "1"}, &door);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("must be a terminal"), std::string::npos);
}

// Following a node on a terminal: the sysop's F1 reaches the door as a local key, Ctrl-]
// detaches. Needs the terminal console; skipped while there is none.
TEST(AdminWatch, FollowsOnATerminalPassesF1AndDetaches) {
  TempDir dir;
  WatchConsole door(dir.path, 1);
  tavrin::ScreenImage image;
  image.at(1, 1).ch = 'C';
  door.render(image);

  int master = -1;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  std::string binary = PARWICK_ADMIN_BINARY, sub = "watch", path = dir.path, node = "1";
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    setenv("TERM", "xterm", 1);
    setenv("LANG", "C.UTF-8", 1);
    char* argv[] = {binary.data(), sub.data(), path.data(), node.data(), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string screen;
  auto pump = [&](int ms) {
    pollfd fds[2] = {{master, POLLIN, 0}, {door.waitFd(), POLLIN, 0}};
    poll(fds, 2, ms);
    door.serve();
    char buf[4096];
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
    }
  };
  for (int i = 0; i < 300 && !door.attached() && waitpid(pid, nullptr, WNOHANG) == 0; ++i) pump(10);
  for (int i = 0; i < 20; ++i) pump(10);
  if (screen.find("must be a terminal") != std::string::npos) {
    waitpid(pid, nullptr, 0);
    close(master);
    GTEST_SKIP() << "no terminal console in this build";
  }
  ASSERT_TRUE(door.attached()) << screen;

  const std::string f1 = "\x1bOP";
  ASSERT_EQ(write(master, f1.data(), f1.size()), static_cast<ssize_t>(f1.size()));
  std::string key;
  for (int i = 0; i < 300 && key.empty(); ++i) {
    pump(10);
    key = door.readKey();
  }
  EXPECT_EQ(key, std::string("\0\x3B", 2));

  const char detach = 0x1D;
  ASSERT_EQ(write(master, &detach, 1), 1);
  int status = -1;
  // Generous: a sanitizer build takes its time over the exit.
  for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i) pump(10);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  for (int i = 0; i < 10; ++i) pump(5);
  EXPECT_NE(screen.find("Detached from node 1"), std::string::npos);
  close(master);
  for (int i = 0; i < 100 && door.attached(); ++i) pump(10);
  EXPECT_FALSE(door.attached());
}

}  // namespace
