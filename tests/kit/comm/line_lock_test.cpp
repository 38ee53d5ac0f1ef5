/*
 * Checks when removeStaleLineLock may take a lock file away, judged by the process id written in
 * it. LockDir lays the file in a directory of its own, and the id comes from a Child that is still
 * running or from a process that has ended and been reaped.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/comm/line_lock.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

struct LockDir {
  fs::path dir;
  LockDir() {
    std::string tmpl = (fs::temp_directory_path() / "line_lock_test.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~LockDir() { fs::remove_all(dir); }
  std::string lock() const { return (dir / "LCK..ttyS7").string(); }
  void write(pid_t pid) const {
    // Ten columns, a newline and the closing NUL take 12 of the 16 bytes; 1234 is written as six
    // blanks and the number.
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    std::ofstream(lock()) << text;
  }
  std::string read() const {
    std::ifstream in(lock());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

// A child that runs until it is killed: a live lock holder.
struct Child {
  // The fork happens in this initializer, so the constructor body already runs in both processes.
  pid_t pid = ::fork();
  Child() {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(LineLockTakeOver, ALockThatReplacedTheStaleOneStays) {
  LockDir d;
  Child other;
  d.write(other.pid);  // another taker removed the stale lock and linked its own meanwhile
  const std::string before = d.read();
  EXPECT_FALSE(removeStaleLineLock(d.dir.string(), d.lock()));
  EXPECT_EQ(d.read(), before);
  // Nothing else may remain beside the lock, such as a file used during the attempt.
  for (const auto& e : fs::directory_iterator(d.dir)) EXPECT_EQ(e.path().filename(), "LCK..ttyS7");
}

TEST(LineLockTakeOver, AStaleLockIsRemoved) {
  LockDir d;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The wait above matters: until it is reaped, an ended child still holds its process id and
  // would look alive.
  d.write(gone);
  EXPECT_TRUE(removeStaleLineLock(d.dir.string(), d.lock()));
  EXPECT_TRUE(fs::is_empty(d.dir));
  EXPECT_TRUE(removeStaleLineLock(d.dir.string(), d.lock()));  // already gone: free to take
}

}  // namespace
}  // namespace tavrin
