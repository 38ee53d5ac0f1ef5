// The sysop console on a real terminal: a child runs it on a pty, libvterm reads the screen
// it drew, and the child reports the keys it read over a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/consoles.h"
#include "platform/cp437.h"
#include "tavrin/testing/pty.h"
#include "support/vterm_screen.h"

namespace tavrin::test {
namespace {

constexpr int kTimeoutMs = 5000;

// A pipe the child reports on: messages are lines, bytes of keys written as hex.
class ReportPipe {
 public:
  ReportPipe() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    // The parent must not block here: while it waits for a report it also has to keep reading the
    // pty.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~ReportPipe() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // In the child.
  void send(const std::string& message) const {
    const std::string line = message + "\n";
    [[maybe_unused]] auto n = ::write(fds_[1], line.data(), line.size());
  }
  // In the parent, after the fork.
  void closeWriteEnd() {
    close(fds_[1]);
    // The -1 tells the destructor that this end is closed already, so the same descriptor number
    // is not closed twice.
    fds_[1] = -1;
  }
  // Waits for the next report, keeping the pty's output flowing into screen.
  std::optional<std::string> next(PtyProcess& pty, VTermScreenReader* screen,
                                  std::string* drawn = nullptr, int timeoutMs = kTimeoutMs) {
    // The limit counts rounds of 5 ms rather than reading a clock: the default of 5000 allows 1000
    // rounds.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      if (auto line = takeLine()) {
        // The child draws first and reports afterwards, so one more read without waiting takes in
        // the output that is already there before the caller looks at the screen.
        drain(pty, screen, drawn, 0);
        return line;
      }
      drain(pty, screen, drawn, 5);
    }
    // A report may have come in during the last drain.
    return takeLine();
  }

 private:
  // Reads the pty even when there is neither a screen nor a string to fill: a child whose output
  // nobody takes would block in its write once the terminal's buffer is full.
  static void drain(PtyProcess& pty, VTermScreenReader* screen, std::string* drawn, int ms) {
    const std::string got = pty.readFor(ms);
    if (screen != nullptr) screen->feed(got);
    if (drawn != nullptr) *drawn += got;
  }
  std::optional<std::string> takeLine() {
    char buffer[256];
    ssize_t n;
    // Ends on 0 (no writer left) as well as on -1 (nothing there yet). One read may bring several
    // reports, such as "idle\nempty\nready\n"; they stay in buffer_ and go out one line per call.
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
      buffer_.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }
  int fds_[2] = {-1, -1};
  std::string buffer_;
};

// Hex keeps a NUL or a line feed inside a key from upsetting the line-based reports. The loop
// variable is unsigned so that 0xE9 prints as "e9"; a negative char would be widened to ffffffe9.
std::string hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

PtyOptions terminal(const std::string& term, int rows = 25, int columns = 80) {
  PtyOptions options;
  options.rows = rows;
  options.columns = columns;
  options.env["TERM"] = term;
  // Curses would let LINES and COLUMNS override the size of the pty, TERMINFO point to other
  // descriptions and ESCDELAY change the wait after an Esc, so the tester's own settings must not
  // reach the child.
  options.unsetEnv = {"LINES", "COLUMNS", "TERMINFO", "ESCDELAY"};
  return options;
}

// Runs body on a console opened on the child's terminal; 3 when there was none.
PtyProcess runConsole(ReportPipe& report, const PtyOptions& options,
                      std::function<void(LocalConsole&)> body) {
  // The body runs in the child process. What it captures by reference is the child's own copy, so
  // a result gets back to the test through the report pipe or the pty, not through a variable.
  auto pty = PtyProcess::run(
      [&] {
        auto console = openTerminalConsole(STDIN_FILENO, STDOUT_FILENO);
        if (!console) {
          report.send("no console");
          return 3;
        }
        body(*console);
        console->restore();
        return 0;
      },
      options);
  report.closeWriteEnd();
  return pty;
}

// Blocks (in the child) until the console has a key, up to the time-out.
std::string awaitKey(LocalConsole& console) {
  for (int waited = 0; waited < kTimeoutMs; waited += 10) {
    if (std::string key = console.readKey(); !key.empty()) return key;
    // The short limit has readKey asked again every 10 ms even if no further byte arrives. A
    // negative descriptor does no harm: poll ignores it and just waits.
    pollfd p{console.waitFd(), POLLIN, 0};
    poll(&p, 1, 10);
  }
  return {};
}

// PC colour number to the ANSI (and curses) colour number a terminal shows.
int ansiColour(int pc) { return ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2); }

// Every attribute byte on rows 1-4 (over a letter), every character on rows 6-9 (grey on
// black), the box and shade glyphs on row 11.
ScreenImage testGrid() {
  ScreenImage image;
  // 64 cells to a row. Attribute 0x4E (78) lands on row 2, column 15, over an 'A' since 78 % 26 is
  // 0; character 0xDB (219) lands on row 9, column 28.
  for (int i = 0; i < 256; ++i) {
    auto& cell = image.at(1 + i / 64, 1 + i % 64);
    cell.ch = static_cast<std::uint8_t>('A' + i % 26);
    cell.attr = static_cast<std::uint8_t>(i);
    image.at(6 + i / 64, 1 + i % 64) = TextCell{static_cast<std::uint8_t>(i), 7};
  }
  const std::string box = "\xDA\xC4\xBF\xB3\xC0\xD9\xC9\xCD\xBB\xBA\xC8\xBC\xB0\xB1\xB2\xDB\x01";
  for (std::size_t i = 0; i < box.size(); ++i) {
    image.at(11, 1 + static_cast<int>(i)) = TextCell{static_cast<std::uint8_t>(box[i]), 0x1F};
  }
  // The bottom right corner is filled too, because a character written there can make a terminal
  // scroll and shift the whole picture.
  image.at(25, 80) = TextCell{'Z', 0x4E};
  image.cursorRow = 12;
  image.cursorColumn = 34;
  image.cursorVisible = true;
  return image;
}

class ConsoleOnTerm : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleOnTerm, DrawsEveryGlyphAndColourInItsCell) {
  ReportPipe report;
  const ScreenImage image = testGrid();
  auto pty = runConsole(report, terminal(GetParam()), [&](LocalConsole& console) {
    console.render(image);
    report.send("drawn");
    awaitKey(console);  // hold the screen until the test has read it
  });
  VTermScreenReader screen;
  ASSERT_EQ(report.next(pty, &screen), "drawn");

  for (int row = 1; row <= kScreenRows; ++row) {
    for (int column = 1; column <= kScreenColumns; ++column) {
      const TextCell& cell = image.at(row, column);
      SCOPED_TRACE(::testing::Message() << "cell " << row << "," << column);
      // ASSERT rather than EXPECT, so that a shifted picture ends the test at its first wrong cell
      // instead of reporting each one.
      ASSERT_EQ(screen.glyph(row, column), cp437Glyph(cell.ch));
      // The attribute byte holds the foreground in bits 0-2, bright in bit 3, the background in
      // bits 4-6 and blink in bit 7. ansiColour swaps the lowest and highest of three colour bits:
      // 0x4E has foreground 6, which shows as 3 and bold, on background 4, which shows as 1.
      ASSERT_TRUE(screen.foreground(row, column).isIndex(ansiColour(cell.attr & 7)));
      ASSERT_TRUE(screen.background(row, column).isIndex(ansiColour((cell.attr >> 4) & 7)));
      ASSERT_EQ(screen.bold(row, column), (cell.attr & 0x08) != 0);
      ASSERT_EQ(screen.blink(row, column), (cell.attr & 0x80) != 0);
    }
  }
  EXPECT_EQ(screen.rowText(11), "┌─┐│└┘╔═╗║╚╝░▒▓█☺");
  EXPECT_TRUE(screen.cursorVisible());
  EXPECT_EQ(screen.cursorRow(), 12);
  EXPECT_EQ(screen.cursorColumn(), 34);

  // Any key ends awaitKey in the child; the body then returns, the console is restored and the
  // child leaves with 0.
  pty.write("q");
  auto status = pty.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Terminals, ConsoleOnTerm,
                         ::testing::Values("xterm", "xterm-256color", "screen-256color"));

TEST(Console, SecondRenderSendsOnlyTheChangedCells) {
  ReportPipe report;
  auto pty = runConsole(report, terminal("xterm-256color"), [&](LocalConsole& console) {
    ScreenImage image = testGrid();
    image.cursorVisible = false;
    console.render(image);
    report.send("first");
    console.render(image);
    report.send("same");
    image.at(3, 70) = TextCell{'x', 0x1E};
    image.at(20, 5) = TextCell{0xB2, 0x04};
    // 0x8A is blink (0x80), bright (0x08) and colour 2, which has the same number in both schemes.
    image.at(20, 6) = TextCell{0x02, 0x8A};
    console.render(image);
    report.send("changed");
    awaitKey(console);
  });
  VTermScreenReader screen;
  // next appends to the string it is given, so with one string per report each holds the bytes
  // that came in for that render alone.
  std::string first, same, changed;
  ASSERT_EQ(report.next(pty, &screen, &first), "first");
  ASSERT_EQ(report.next(pty, &screen, &same), "same");
  ASSERT_EQ(report.next(pty, &screen, &changed), "changed");

  EXPECT_GT(first.size(), 2000u);
  EXPECT_LT(same.size(), 16u);
  EXPECT_LT(changed.size(), 200u) << hex(changed);  // three cells, not a screen
  EXPECT_EQ(screen.glyph(3, 70), U'x');
  EXPECT_TRUE(screen.foreground(3, 70).isIndex(3));  // yellow is brown + bright
  EXPECT_TRUE(screen.bold(3, 70));
  EXPECT_TRUE(screen.background(3, 70).isIndex(4));  // PC blue is ANSI 4
  EXPECT_EQ(screen.glyph(20, 5), U'▓');
  EXPECT_TRUE(screen.foreground(20, 5).isIndex(1));  // PC red is ANSI 1
  EXPECT_EQ(screen.glyph(20, 6), U'☻');
  EXPECT_TRUE(screen.blink(20, 6));
  EXPECT_TRUE(screen.foreground(20, 6).isIndex(2));
  EXPECT_FALSE(screen.cursorVisible());
  pty.write("q");
  EXPECT_TRUE(pty.waitForExit(kTimeoutMs));
}

TEST(Console, SmallTerminalShowsWhatFits) {
  ReportPipe report;
  auto pty = runConsole(report, terminal("xterm", 10, 40), [&](LocalConsole& console) {
    ScreenImage image = testGrid();
    // Both the cursor and the cell changed before the second render lie outside the 10 by 40
    // terminal, so neither may disturb the part that is visible.
    image.cursorRow = 25;
    image.cursorColumn = 80;
    console.render(image);
    image.at(25, 1) = TextCell{'!', 7};
    console.render(image);
    report.send("drawn");
    awaitKey(console);
  });
  VTermScreenReader screen(10, 40);
  ASSERT_EQ(report.next(pty, &screen), "drawn");
  EXPECT_EQ(screen.glyph(1, 1), U'A');
  EXPECT_EQ(screen.glyph(6, 2), U'☺');
  // Column 40 is the last one that fits; it holds character 39, as row 6 starts with character 0
  // in column 1.
  EXPECT_EQ(screen.glyph(6, 40), cp437Glyph(39));
  pty.write("q");
  auto status = pty.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
}

struct KeyCase {
  const char* name;
  const char* term;
  std::string typed;
  std::string expected;  // "" for "NUL + a code that is no SysOp key"
  int withinMs = kTimeoutMs;
};

// GoogleTest finds this function by argument type and prints the case's name; without it a failure
// would dump the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ConsoleKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ConsoleKeys, ArriveAsTheKitExpects) {
  const KeyCase& c = GetParam();
  ReportPipe report;
  auto pty = runConsole(report, terminal(c.term), [&](LocalConsole& console) {
    console.render(ScreenImage{});
    report.send("ready");
    report.send(hex(awaitKey(console)));
  });
  // Typing has to wait for this report. Until the console has set its modes, the terminal itself
  // would turn Enter into a line feed and Ctrl-C into a signal.
  ASSERT_EQ(report.next(pty, nullptr), "ready");
  pty.write(c.typed);
  const auto got = report.next(pty, nullptr, nullptr, c.withinMs);
  ASSERT_TRUE(got) << "no key within " << c.withinMs << " ms";
  if (!c.expected.empty()) {
    EXPECT_EQ(*got, hex(c.expected));
  } else {
    // Two hex digits per byte. The first byte must be NUL, and the second must keep clear of 59 to
    // 62, the codes fKey gives F1 to F4.
    ASSERT_EQ(got->size(), 4u) << *got;  // two bytes
    EXPECT_EQ(got->substr(0, 2), "00");
    const int code = std::stoi(got->substr(2), nullptr, 16);
    EXPECT_TRUE(code < 59 || code > 62) << code;
    // Alt with Enter must not come through with Enter's own code behind the NUL, nor may an
    // ignored key carry that of Backspace.
    EXPECT_NE(code, 8);
    EXPECT_NE(code, 13);
  }
  EXPECT_TRUE(pty.waitForExit(kTimeoutMs));
}

// F1 is the bytes 00 3B, F4 is 00 3E. The braces build the string from a list of characters; from
// a C string it would end at the NUL.
std::string fKey(int n) { return std::string{'\0', static_cast<char>(58 + n)}; }

std::vector<KeyCase> keyCases() {
  std::vector<KeyCase> cases;
  const char* terms[] = {"xterm", "xterm-256color", "linux", "rxvt", "screen", "tmux"};
  // One row per way of sending F1 to F4. Each row is tried under each of the six terminal types,
  // 72 cases in all, so a key must be known even if the sequence is not the one its TERM
  // describes.
  const char* families[][4] = {
      {"\033OP", "\033OQ", "\033OR", "\033OS"},
      {"\033[[A", "\033[[B", "\033[[C", "\033[[D"},
      {"\033[11~", "\033[12~", "\033[13~", "\033[14~"},
  };
  const char* familyNames[] = {"xterm", "linux", "rxvt"};
  static std::vector<std::string> names;  // the cases keep pointers to their names
  // Room for more than the 72 names pushed below. If the vector grew, short names would move with
  // their string objects and the pointers already stored in cases would dangle.
  names.reserve(200);
  for (const char* term : terms) {
    for (int f = 0; f < 3; ++f) {
      for (int n = 1; n <= 4; ++n) {
        names.push_back(std::string(familyNames[f]) + "F" + std::to_string(n) + "On" + term);
        // GoogleTest accepts letters, digits and underscores in a parameter's name, so
        // "xterm-256color" has to become "xterm_256color".
        for (auto& ch : names.back()) {
          if (ch == '-') ch = '_';
        }
        cases.push_back({names.back().c_str(), term, families[f][n - 1], fKey(n)});
      }
    }
  }
  cases.push_back({"LetterOnXterm", "xterm", "k", "k"});
  // A semicolon is 3B, the same byte as the second one of F1. Typed alone it must stay a single
  // byte, and with Alt it must not turn into 00 3B.
  cases.push_back({"SemicolonIsNoF1", "xterm", ";", ";"});
  cases.push_back({"EnterIsCarriageReturn", "xterm", "\r", "\r"});
  cases.push_back({"ControlCArrivesAsByte", "xterm", "\x03", "\x03"});
  // In UTF-8 this byte would open a longer sequence; the console has to hand it over at once,
  // without waiting for more.
  cases.push_back({"HighByteIsOneByte", "xterm", "\xE9", "\xE9"});
  cases.push_back({"BackspaceIsEight", "xterm", "\x7F", "\b"});
  // Held no longer than the short escape delay (curses would wait a second by default).
  cases.push_back({"LoneEscape", "xterm", "\033", "\033", 500});
  // Alt or Meta with a key, and function keys curses does not know: one ignored key.
  cases.push_back({"AltKOnXterm", "xterm", "\033k", ""});
  cases.push_back({"AltEnterOnXterm", "xterm", "\033\r", ""});
  cases.push_back({"AltSemicolonIsNoF1", "xterm", "\033;", ""});
  cases.push_back({"AltKOnLinux", "linux", "\033k", ""});
  cases.push_back({"AltKOnTmux", "tmux", "\033k", ""});
  // An Esc in front of a complete F1 sequence: the whole of it is one ignored key, not an Esc
  // followed by F1.
  cases.push_back({"AltF1IsNoF1", "xterm", "\033\033OP", ""});
  cases.push_back({"UnknownCsiKey", "xterm", "\033[99;7~", ""});
  cases.push_back({"UnknownSs3Key", "xterm", "\033Oz", ""});
  cases.push_back({"ArrowOnXterm", "xterm", "\033OA", ""});
  cases.push_back({"ArrowOnLinux", "linux", "\033[A", ""});
  cases.push_back({"ArrowOnRxvt", "rxvt", "\033[D", ""});
  cases.push_back({"F5OnXterm", "xterm", "\033[15~", ""});
  cases.push_back({"F12OnXterm", "xterm", "\033[24~", ""});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sequences, ConsoleKeys, ::testing::ValuesIn(keyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The keys after an Esc-led sequence are keys of their own, whole: none is lost to the
// sequence, none is made of its leftovers.
TEST(Console, KeysAfterAnAltKeyArriveWhole) {
  ReportPipe report;
  auto pty = runConsole(report, terminal("xterm"), [&](LocalConsole& console) {
    console.render(ScreenImage{});
    report.send("ready");
    std::string keys;
    for (int i = 0; i < 7; ++i) keys += hex(awaitKey(console)) + " ";
    report.send(keys);
  });
  ASSERT_EQ(report.next(pty, nullptr), "ready");
  // Seven keys in one write: Alt-k (0000), q (71), Alt-Enter (0000), K (4b), an unknown sequence
  // (0000), F1 (003b) and x (78). A sequence cut too short or too long would change the keys after
  // it.
  pty.write("\033kq\033\rK\033[99~\033OPx");
  EXPECT_EQ(report.next(pty, nullptr), "0000 71 0000 4b 0000 003b 78 ");
  EXPECT_TRUE(pty.waitForExit(kTimeoutMs));
}

// The terminal goes away while the console is open, with no SIGHUP to say so (the
// console's process ignores it here). The console finds it on its own and lets go.
TEST(Console, ATerminalThatGoesAwayIsLostAndNeverPolledAgain) {
  ReportPipe report;
  PtyOptions options = terminal("xterm");
  options.beforeStart = [] { signal(SIGHUP, SIG_IGN); };
  auto pty = runConsole(report, options, [&](LocalConsole& console) {
    console.render(ScreenImage{});
    report.send("ready");
    std::string keys;
    // The body is never told of the hang-up; it goes on reading and polling as a door would until
    // lost() turns true or the time is up.
    for (int waited = 0; waited < kTimeoutMs && !console.lost(); waited += 100) {
      keys += console.readKey();
      // Asked for afresh in each round, since the descriptor becomes -1 once the terminal is lost.
      pollfd p{console.waitFd(), POLLIN, 0};
      poll(&p, 1, 100);
    }
    report.send((console.lost() ? "lost" : "still there") + std::string(" waitFd ") +
                std::to_string(console.waitFd()) + " keys '" + keys + "' key '" + console.readKey() +
                "' pending " + std::to_string(console.keyPending()));
    console.render(ScreenImage{});  // drawing on nothing does nothing
    console.bell();
  });
  ASSERT_EQ(report.next(pty, nullptr), "ready");
  pty.hangUp();
  auto status = pty.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  // The exit code also covers the render and bell after the loss and the restore in runConsole:
  // none of them may crash or hang without a terminal.
  EXPECT_TRUE(status->exitedWith(0));
  // The report can still be read after the child's exit, because the pipe keeps what was written
  // to it and does not depend on the pty.
  EXPECT_EQ(report.next(pty, nullptr), "lost waitFd -1 keys '' key '' pending 0");
}

TEST(Console, BellRingsTheTerminal) {
  ReportPipe report;
  auto pty = runConsole(report, terminal("xterm"), [&](LocalConsole& console) {
    console.render(ScreenImage{});
    console.bell();
    report.send("rung");
  });
  VTermScreenReader screen;
  ASSERT_EQ(report.next(pty, &screen), "rung");
  EXPECT_EQ(screen.bells(), 1);
  EXPECT_TRUE(pty.waitForExit(kTimeoutMs));
}

TEST(Console, KeyPendingLeavesTheKeyUnread) {
  ReportPipe report;
  auto pty = runConsole(report, terminal("xterm"), [&](LocalConsole& console) {
    console.render(ScreenImage{});
    report.send(console.keyPending() ? "pending" : "idle");
    report.send(console.readKey().empty() ? "empty" : "key");
    report.send("ready");
    // Waits on keyPending alone. Had it taken the key, the second check would say "idle" or the
    // first readKey would miss F2.
    for (int waited = 0; waited < kTimeoutMs && !console.keyPending(); waited += 10) {
      pollfd p{console.waitFd(), POLLIN, 0};
      poll(&p, 1, 10);
    }
    report.send(console.keyPending() ? "pending" : "idle");
    report.send(hex(console.readKey()));
    report.send(hex(console.readKey()));
    report.send(hex(console.readKey()));
  });
  EXPECT_EQ(report.next(pty, nullptr), "idle");
  EXPECT_EQ(report.next(pty, nullptr), "empty");
  ASSERT_EQ(report.next(pty, nullptr), "ready");
  // F2 and z arrive together: the first read gives F2 whole, the second z, and the third must be
  // empty.
  pty.write("\033OQz");
  EXPECT_EQ(report.next(pty, nullptr), "pending");
  EXPECT_EQ(report.next(pty, nullptr), hex(fKey(2)));
  EXPECT_EQ(report.next(pty, nullptr), hex("z"));
  // An empty line did arrive here. A missing report would be nullopt, which does not equal "".
  EXPECT_EQ(report.next(pty, nullptr), "");
  EXPECT_TRUE(pty.waitForExit(kTimeoutMs));
}

TEST(Console, RestoreGivesTheTerminalBack) {
  ReportPipe report;
  auto pty = runConsole(report, terminal("xterm"), [&](LocalConsole& console) {
    console.render(testGrid());
    report.send("drawn");
    awaitKey(console);
    console.restore();
    // Restoring has to bear repetition: runConsole calls it a third time after the body returns.
    console.restore();
    termios modes{};
    tcgetattr(STDIN_FILENO, &modes);
    // Line editing, echo, signal keys and output processing must all be back on, or the shell that
    // follows would be left with a raw terminal.
    const bool cooked = (modes.c_lflag & ICANON) && (modes.c_lflag & ECHO) &&
                        (modes.c_lflag & ISIG) && (modes.c_oflag & OPOST);
    report.send(cooked ? "cooked" : "raw");
    // Nothing draws or reads once the terminal is given back.
    console.render(ScreenImage{});
    report.send(console.readKey().empty() ? "quiet" : "read");
  });
  VTermScreenReader screen;
  ASSERT_EQ(report.next(pty, &screen), "drawn");
  EXPECT_TRUE(screen.altScreen());
  EXPECT_EQ(screen.glyph(11, 1), U'┌');
  pty.write("q");
  EXPECT_EQ(report.next(pty, &screen), "cooked");
  EXPECT_EQ(report.next(pty, &screen), "quiet");
  ASSERT_TRUE(pty.waitForExit(kTimeoutMs));
  // Takes in what the child wrote last, after its final report, before the screen is judged.
  screen.feed(pty.readFor(0));
  EXPECT_FALSE(screen.altScreen());
  EXPECT_TRUE(screen.cursorVisible());
  // The picture was drawn on the alternate screen, so leaving that must take the box out of sight.
  EXPECT_FALSE(screen.contains("┌─┐"));
}

TEST(Console, ExitWithoutRestoreStillGivesTheTerminalBack) {
  ReportPipe report;
  auto pty = PtyProcess::run(
      [&] {
        // Opened here rather than through runConsole, which would call restore itself. std::exit
        // does not destroy locals such as console, so the terminal must be given back by something
        // that runs at process exit.
        auto console = openTerminalConsole(STDIN_FILENO, STDOUT_FILENO);
        if (!console) return 3;
        console->render(testGrid());
        report.send("drawn");
        std::exit(0);  // a way out that skips every destructor
      },
      terminal("xterm"));
  report.closeWriteEnd();
  VTermScreenReader screen;
  ASSERT_EQ(report.next(pty, &screen), "drawn");
  ASSERT_TRUE(pty.waitForExit(kTimeoutMs));
  screen.feed(pty.readFor(0));
  const std::string& all = pty.transcript();
  // On failure the last 60 bytes are shown, where the closing sequences belong; the test on the
  // size keeps a shorter transcript from wrapping the subtraction.
  EXPECT_FALSE(screen.altScreen()) << hex(all.substr(all.size() > 60 ? all.size() - 60 : 0));
}

TEST(Console, NoConsoleWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is no terminal, so the result is null. The two descriptors are still the test's to
  // close.
  EXPECT_EQ(openTerminalConsole(fds[0], fds[1]), nullptr);
  close(fds[0]);
  close(fds[1]);
}

// A type the machine has no description of gives way to a basic one, and says so.
TEST(Console, AnUnknownTerminalTypeFallsBackToABasicOne) {
  ReportPipe report;
  auto pty = PtyProcess::run(
      [&] {
        std::string note;
        // The note is filled in although a console was opened, so a caller who wants to pass the
        // message on has to look at it on success too.
        auto console = openTerminalConsole(STDIN_FILENO, STDOUT_FILENO, &note);
        report.send(console ? note : "no console");
        if (console) console->restore();
        return 0;
      },
      terminal("no-such-terminal-type"));
  report.closeWriteEnd();
  EXPECT_EQ(report.next(pty, nullptr), "the terminal type 'no-such-terminal-type' is not known here; drawing for 'xterm'");
  auto status = pty.waitForExit(kTimeoutMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(0));
}

}  // namespace
}  // namespace tavrin::test
