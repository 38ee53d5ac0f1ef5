/*
 * Forks a command-line tool with its outputs on two pipes, reads both until they close, then reaps
 * it and turns the wait status into an exit code or a signal number. Reading comes before the wait
 * because a child blocked on a full pipe would never exit.
 */
#include "support/admin_run.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrin::test {

AdminResult runAdmin(const std::vector<std::string>& args, const AdminOptions& options) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the tool; the copies dup2 makes at 1 and 2
  // do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> words = args;
  words.insert(words.begin(), options.program.empty() ? std::string(PARWICK_ADMIN_BINARY) : options.program);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(options.discardOutput ? devnull : out[1], 1);
    dup2(err[1], 2);
    for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    if (options.beforeStart) options.beforeStart();
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  AdminResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace tavrin::test
