// The pty harness the end-to-end tests stand on: children start, talk, end and are reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tavrin/testing/pty.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

constexpr int kTimeoutMs = 5000;

TEST(PtyProcess, ExecGetsArgumentsEnvironmentAndDirectory) {
  PtyOptions options;
  options.env["PARWICK_PROBE"] = "stone";
  options.workingDirectory = "/tmp";
  auto child = PtyProcess::exec(
      "/bin/sh", {"-c", "printf '[%s|%s|%s]' \"$PARWICK_PROBE\" \"$(pwd)\" \"$1\"; exit 7", "sh", "kiss"},
      options);
  auto got = child.readUntil("]", kTimeoutMs);
  ASSERT_TRUE(got) << got.bytes;
  EXPECT_NE(got.bytes.find("[stone|/tmp|kiss]"), std::string::npos) << got.bytes;
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(7));
}

// A host hands its door descriptors at chosen numbers: swapped, moved, or kept where they
// are (a close-on-exec descriptor already at its number stays open across the exec).
TEST(PtyProcess, DescriptorsReachTheChildAtTheirChosenNumbers) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  PtyOptions options;
  // b's write end goes to a's number and a's to b's: neither may clobber the other.
  options.descriptors = {{a[1], b[1]}, {b[1], a[1]}, {a[0], a[0]}};
  const std::string script = "echo A >&" + std::to_string(b[1]) + "; echo B >&" + std::to_string(a[1]) +
                             "; [ -e /proc/self/fd/" + std::to_string(a[0]) + " ] && echo kept";
  auto child = PtyProcess::exec("/bin/sh", {"-c", script}, options);
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status && status->exitedWith(0)) << child.transcript();
  ::close(a[1]);
  ::close(b[1]);
  char got[16] = {};
  EXPECT_EQ(::read(a[0], got, sizeof got), 2);
  EXPECT_STREQ(got, "A\n");
  char other[16] = {};
  EXPECT_EQ(::read(b[0], other, sizeof other), 2);
  EXPECT_STREQ(other, "B\n");
  EXPECT_NE(child.transcript().find("kept"), std::string::npos) << child.transcript();
  ::close(a[0]);
  ::close(b[0]);
}

TEST(PtyProcess, ExecOfAMissingProgramExits127) {
  auto child = PtyProcess::exec("/no/such/program");
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(127));
}

TEST(PtyProcess, KeysReachTheChildAndItsAnswerComesBack) {
  auto child = PtyProcess::run([] {
    char line[64] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    std::printf("got:%s", line);
    return 0;
  });
  child.write("hello\r");
  EXPECT_TRUE(child.readUntil("got:hello", kTimeoutMs));
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
}

TEST(PtyProcess, ReadUntilLeavesWhatFollowsForTheNextRead) {
  auto child = PtyProcess::run([] {
    std::printf("one;two;three");
    return 0;
  });
  auto first = child.readUntil("one;", kTimeoutMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.bytes, "one;");
  auto second = child.readUntil("two;", kTimeoutMs);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.bytes, "two;");
  ASSERT_TRUE(child.waitForExit(kTimeoutMs));
  EXPECT_EQ(child.readFor(0), "three");
  EXPECT_EQ(child.transcript(), "one;two;three");
}

TEST(PtyProcess, ScreenPredicateSeesTheChildsDrawing) {
  auto child = PtyProcess::run([] {
    std::printf("\033[5;10H\033[1;33;44mCastle\033[0m");
    std::fflush(stdout);
    pause();
    return 0;
  });
  VTermScreenReader screen;
  auto got = child.readUntil(
      [&](std::string_view chunk) {
        screen.feed(chunk);
        return screen.contains("Castle");
      },
      kTimeoutMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(screen.rowText(5), "         Castle");
  EXPECT_TRUE(screen.bold(5, 10));
  EXPECT_TRUE(screen.foreground(5, 10).isIndex(3));
  EXPECT_TRUE(screen.background(5, 15).isIndex(4));
  EXPECT_TRUE(screen.foreground(5, 16) == TermColour{});
  EXPECT_EQ(screen.cursorRow(), 5);
  EXPECT_EQ(screen.cursorColumn(), 16);
}

TEST(PtyProcess, WindowSizeIsSetAndCanChange) {
  PtyOptions options;
  options.rows = 30;
  options.columns = 100;
  auto child = PtyProcess::run(
      [] {
        for (int round = 0; round < 2; ++round) {
          winsize size{};
          ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
          std::printf("size %dx%d.", size.ws_row, size.ws_col);
          std::fflush(stdout);
          std::getchar();
        }
        return 0;
      },
      options);
  EXPECT_TRUE(child.readUntil("size 30x100.", kTimeoutMs));
  child.resize(25, 80);
  child.write("\r");
  EXPECT_TRUE(child.readUntil("size 25x80.", kTimeoutMs));
  child.write("\r");
  EXPECT_TRUE(child.waitForExit(kTimeoutMs));
}

TEST(PtyProcess, KillEndsTheChildAndReportsTheSignal) {
  auto child = PtyProcess::run([] {
    pause();
    return 0;
  });
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.waitForExit(20));
  child.kill(SIGTERM);
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(child.running());
}

TEST(PtyProcess, DestructorLeavesNoProcessBehind) {
  pid_t pid;
  {
    auto child = PtyProcess::run([] {
      pause();
      return 0;
    });
    pid = child.pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(PtyProcess, AChildPrintingMuchStillEnds) {
  auto child = PtyProcess::run([] {
    const std::string line(79, 'x');
    for (int i = 0; i < 2000; ++i) std::printf("%s\n", line.c_str());
    return 0;
  });
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  EXPECT_EQ(child.readFor(0).size(), 2000u * 81);  // the terminal turns \n into \r\n
}

// What the child left behind still holds the terminal and speaks after the child has
// ended: the wait for its end drains the terminal to its close, however long that takes.
TEST(PtyProcess, WaitForExitReadsTheTerminalToItsClose) {
  auto child = PtyProcess::run([] {
    int ended[2];
    if (pipe(ended) != 0) return 1;
    signal(SIGHUP, SIG_IGN);  // the one left outlives the hang-up its leader's end sends
    if (fork() == 0) {
      close(ended[1]);
      char c;
      while (read(ended[0], &c, 1) > 0) {
      }
      usleep(300 * 1000);  // well after its parent has ended and been reaped
      std::printf("last words");
      std::fflush(stdout);
      _exit(0);
    }
    close(ended[0]);
    std::printf("first;");
    return 3;
  });
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(3));
  EXPECT_EQ(child.transcript(), "first;last words");
  // Nothing more can come: reads do not wait out their time.
  EXPECT_FALSE(child.readUntil("more", 60 * 1000));
}

// A server the test runs itself is served while it waits on the child.
TEST(PtyProcess, ServesADescriptorAlongsideWhileWaiting) {
  int toTest[2], toChild[2];
  ASSERT_EQ(pipe(toTest), 0);
  ASSERT_EQ(pipe(toChild), 0);
  auto child = PtyProcess::run([&] {
    close(toTest[0]);
    close(toChild[1]);
    if (::write(toTest[1], "ping", 4) != 4) return 1;
    char answer[4];
    if (::read(toChild[0], answer, 4) != 4) return 1;
    std::printf("heard %.4s", answer);
    return 0;
  });
  close(toTest[1]);
  close(toChild[0]);
  std::string heard;
  child.serveAlongside(toTest[0], [&] {
    char buffer[16];
    const ssize_t n = ::read(toTest[0], buffer, sizeof buffer);
    if (n <= 0) return;
    heard.append(buffer, static_cast<std::size_t>(n));
    if (heard == "ping" && ::write(toChild[1], "pong", 4) != 4) heard = "write failed";
  });
  EXPECT_TRUE(child.waitFor([&] { return heard == "ping"; }, kTimeoutMs)) << heard;
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  EXPECT_EQ(child.transcript(), "heard pong");
  close(toTest[0]);
  close(toChild[1]);
}

// A program that throws away what was typed before its wait for a key began, and is slow
// to get there: the key typed once it reads is the one it gets.
TEST(PtyProcess, AKeyTypedOnceTheChildReadsIsNotThrownAway) {
  PtyOptions options;
  options.raw = true;
  auto child = PtyProcess::run(
      [] {
        std::printf("ready");
        std::fflush(stdout);
        usleep(300 * 1000);  // slow to come to its wait
        tcflush(STDIN_FILENO, TCIFLUSH);
        char key = 0;
        if (::read(STDIN_FILENO, &key, 1) != 1) return 1;
        std::printf(" got %c", key);
        return 0;
      },
      options);
  ASSERT_TRUE(child.readUntil("ready", kTimeoutMs));
  ASSERT_TRUE(child.waitUntilReading(kTimeoutMs));
  child.write("k");
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  EXPECT_EQ(child.transcript(), "ready got k");
}

// Keys one after the other, each typed once the child waits again: the first is read and
// the second is not thrown away by the wait that follows.
TEST(PtyProcess, KeysTypedOneByOneAreEachRead) {
  PtyOptions options;
  options.raw = true;
  auto child = PtyProcess::run(
      [] {
        for (int i = 0; i < 3; ++i) {
          tcflush(STDIN_FILENO, TCIFLUSH);
          char key = 0;
          if (::read(STDIN_FILENO, &key, 1) != 1) return 1;
          std::printf("%c", key);
          std::fflush(stdout);
          usleep(100 * 1000);  // slow between its waits
        }
        return 0;
      },
      options);
  for (const char* key : {"x", "y", "z"}) {
    ASSERT_TRUE(child.waitUntilReading(kTimeoutMs)) << key;
    child.write(key);
  }
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  EXPECT_EQ(child.transcript(), "xyz");
}

// The same for a program that polls its terminal among other things, as the door does.
TEST(PtyProcess, AChildPollingItsTerminalIsSeenReading) {
  PtyOptions options;
  options.raw = true;
  auto child = PtyProcess::run(
      [] {
        int other[2];
        if (pipe(other) != 0) return 1;
        std::printf("ready");
        std::fflush(stdout);
        usleep(300 * 1000);
        // Waiting on the terminal for its hang-up only is no wait for a key.
        pollfd hangUp[2] = {{other[0], POLLIN, 0}, {STDIN_FILENO, 0, 0}};
        (void)poll(hangUp, 2, 300);
        tcflush(STDIN_FILENO, TCIFLUSH);
        pollfd in[2] = {{other[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(in, 2, -1) != 1) return 1;
        char key = 0;
        if (::read(STDIN_FILENO, &key, 1) != 1) return 1;
        std::printf(" got %c", key);
        return 0;
      },
      options);
  ASSERT_TRUE(child.readUntil("ready", kTimeoutMs));
  ASSERT_TRUE(child.waitUntilReading(kTimeoutMs));
  child.write("k");
  auto status = child.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
  EXPECT_EQ(child.transcript(), "ready got k");
}

TEST(VTermScreenReader, AnswersACursorPositionRequest) {
  VTermScreenReader screen;
  screen.feed("\033[5;12H\033[6n");
  EXPECT_EQ(screen.takeReplies(), "\033[5;12R");
  EXPECT_EQ(screen.takeReplies(), "");
}

TEST(VTermScreenReader, ShowsCp437TextAsItsGlyphs) {
  VTermScreenReader screen(5, 20);
  screen.feedCp437("\xC9\xCD\xBB ok\r\n\xB0\xB1\xB2");
  EXPECT_EQ(screen.rowText(1), "╔═╗ ok");
  EXPECT_EQ(screen.rowText(2), "░▒▓");
  EXPECT_EQ(screen.glyph(2, 3), U'▓');
  EXPECT_EQ(screen.cellText(2, 4), " ");
}

}  // namespace
}  // namespace tavrin::test
