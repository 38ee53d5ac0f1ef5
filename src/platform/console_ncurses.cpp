// The sysop console on ncursesw: draws the kit's 80 x 25 grid on a terminal and reads the
// local keyboard without waiting.
#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "platform/consoles.h"
#include "platform/cp437.h"
#include "platform/signals.h"
#include "platform/terminal_types.h"

namespace tavrin {
namespace {

// PC colour numbers (1 blue, 4 red) and curses numbers (1 red, 4 blue) differ by bits 0 and 2.
constexpr short cursesColour(int pc) {
  return static_cast<short>((pc & 2) | ((pc & 1) << 2) | ((pc & 4) >> 2));
}

// One pair per (foreground, background) mix. Pair 0 is fixed by curses, so grey on black
// takes it (made so with assume_default_colors) and black on black takes the slot grey on
// black would have had: 64 mixes fit into 64 pairs, which is all plain xterm offers.
constexpr short pairFor(short fg, short bg) {
  const int index = fg * 8 + bg;
  constexpr int greyOnBlack = COLOR_WHITE * 8 + COLOR_BLACK;
  if (index == greyOnBlack) return 0;
  if (index == 0) return static_cast<short>(greyOnBlack);
  return static_cast<short>(index);
}

// PC scan codes of the extended keys the kit may meet; none is a SysOp key.
int scanCodeFor(int key) {
  switch (key) {
    case KEY_UP: return 72;
    case KEY_DOWN: return 80;
    case KEY_LEFT: return 75;
    case KEY_RIGHT: return 77;
    case KEY_HOME: return 71;
    case KEY_END: return 79;
    case KEY_PPAGE: return 73;
    case KEY_NPAGE: return 81;
    case KEY_IC: return 82;
    case KEY_DC: return 83;
    default: break;
  }
  if (key >= KEY_F(1) && key <= KEY_F(10)) return 59 + (key - KEY_F(1));
  if (key == KEY_F(11)) return 133;
  if (key == KEY_F(12)) return 134;
  return 0;
}

// F1-F4 as the terminals that disagree with the terminfo entry send them.
void defineFunctionKeys() {
  static constexpr const char* kSequences[][4] = {
      {"\033OP", "\033OQ", "\033OR", "\033OS"},          // xterm, screen, tmux
      {"\033[[A", "\033[[B", "\033[[C", "\033[[D"},      // Linux console
      {"\033[11~", "\033[12~", "\033[13~", "\033[14~"},  // rxvt
  };
  for (const auto& family : kSequences) {
    for (int n = 0; n < 4; ++n) {
      define_key(family[n], KEY_F(n + 1));
    }
  }
  // The Linux console sends ESC [ [ E for F5.
  define_key("\033[[E", KEY_F(5));
}

void ensureUtf8Locale() {
  std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || std::strcmp(codeset, "UTF-8") != 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

class CursesConsole;

// Longer than any key sequence a terminal sends.
constexpr int kLongestSequence = 32;

// Consoles still holding a terminal, restored if the process leaves through exit().
std::set<CursesConsole*>& liveConsoles() {
  static std::set<CursesConsole*> consoles;
  return consoles;
}

void restoreLiveConsoles();

class CursesConsole final : public LocalConsole {
 public:
  CursesConsole(SCREEN* screen, FILE* in, FILE* out, int inFd)
      : screen_(screen), in_(in), out_(out), inFd_(inFd) {
    // A fault gives the terminal back as it is now, before curses makes it raw.
    setFaultConsole(inFd_, fileno(out_));
    setUp();
    // The set first: it must outlive the exit handler that walks it.
    liveConsoles().insert(this);
    static const bool registered = std::atexit(restoreLiveConsoles) == 0;
    (void)registered;
  }
  CursesConsole(const CursesConsole&) = delete;
  CursesConsole& operator=(const CursesConsole&) = delete;

  ~CursesConsole() override {
    restore();
    delscreen(screen_);
    std::fclose(in_);
    std::fclose(out_);
  }

  void render(const ScreenImage& image) override {
    if (restored_ || lost_) return;
    set_term(screen_);
    const bool whole = !drawn_;
    for (int row = 1; row <= kScreenRows; ++row) {
      for (int column = 1; column <= kScreenColumns; ++column) {
        const TextCell& cell = image.at(row, column);
        if (whole || !(cell == shown_.at(row, column))) drawCell(row, column, cell);
      }
    }
    shown_ = image;
    drawn_ = true;
    placeCursor(image);
    refresh();
  }

  std::string readKey() override {
    if (pending_) {
      std::string key = std::move(*pending_);
      pending_.reset();
      return key;
    }
    return nextKey();
  }

  bool keyPending() override {
    if (!pending_) {
      std::string key = nextKey();
      if (!key.empty()) pending_ = std::move(key);
    }
    return pending_.has_value();
  }

  void bell() override {
    if (restored_ || lost_) return;
    set_term(screen_);
    beep();
  }

  int waitFd() const override { return lost_ ? -1 : inFd_; }
  bool lost() const override { return lost_; }

  void restore() override {
    if (restored_) return;
    restored_ = true;
    clearFaultConsole();
    liveConsoles().erase(this);
    if (lost_) return;  // nothing is left to give back
    set_term(screen_);
    curs_set(1);
    endwin();
  }

 private:
  void setUp() {
    set_term(screen_);
    raw();
    noecho();
    nonl();
    meta(stdscr, TRUE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    idlok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    set_escdelay(25);
    defineFunctionKeys();
    colours_ = has_colors() && start_color() == OK && COLORS >= 8 && COLOR_PAIRS >= 64;
    if (colours_) {
      assume_default_colors(COLOR_WHITE, COLOR_BLACK);
      for (short fg = 0; fg < 8; ++fg) {
        for (short bg = 0; bg < 8; ++bg) {
          const short pair = pairFor(fg, bg);
          if (pair != 0) init_pair(pair, fg, bg);
        }
      }
    }
    curs_set(0);
    clear();
  }

  void drawCell(int row, int column, const TextCell& cell) {
    if (row > LINES || column > COLS) return;  // a small terminal shows what fits
    wchar_t text[2] = {static_cast<wchar_t>(cp437Glyph(cell.ch)), L'\0'};
    attr_t attrs = A_NORMAL;
    if (cell.attr & 0x08) attrs |= A_BOLD;
    if (cell.attr & 0x80) attrs |= A_BLINK;
    short pair = 0;
    if (colours_) {
      pair = pairFor(cursesColour(cell.attr & 7), cursesColour((cell.attr >> 4) & 7));
    } else if ((cell.attr & 0x70) != 0 && (cell.attr & 7) == 0) {
      attrs |= A_REVERSE;  // no colours: keep dark-on-light cells apart at least
    }
    cchar_t glyph;
    setcchar(&glyph, text, attrs, pair, nullptr);
    // The bottom-right cell reports an error (the cursor cannot move past it) yet is drawn.
    mvadd_wch(row - 1, column - 1, &glyph);
  }

  void placeCursor(const ScreenImage& image) {
    const bool inside = image.cursorRow >= 1 && image.cursorRow <= LINES &&
                        image.cursorColumn >= 1 && image.cursorColumn <= COLS &&
                        image.cursorRow <= kScreenRows && image.cursorColumn <= kScreenColumns;
    if (image.cursorVisible && inside) {
      move(image.cursorRow - 1, image.cursorColumn - 1);
      curs_set(1);
    } else {
      curs_set(0);
    }
  }

  std::string nextKey() {
    if (restored_ || lost_) return {};
    set_term(screen_);
    for (;;) {
      const int key = getch();
      if (key == ERR) {
        lost_ = terminalGone();
        if (lost_) noteConsoleTerminalGone();
        return {};
      }
      if (key == KEY_RESIZE) {
        redrawAll();
        continue;
      }
      if (key == 0x1B) return escapeKey();
      if (key >= 0 && key <= 0xFF) return std::string(1, static_cast<char>(key));
      if (key == KEY_ENTER) return "\r";
      if (key == KEY_BACKSPACE) return "\b";
      return std::string{'\0', static_cast<char>(scanCodeFor(key))};
    }
  }

  // curses gives ESC when what follows it is no key it knows: Alt or Meta with a key, or a
  // function key without a terminfo entry; the rest has already arrived. All of it is one
  // key that matches nothing, never ESC dropped and the rest taken as keys. An ESC with
  // nothing after it within the escape delay is the Esc key.
  std::string escapeKey() {
    int next = getch();
    if (next == ERR) return "\x1b";
    if (next == 0x1B) next = getch();  // Meta with Esc, or with a whole sequence
    if (next == '[') {
      // CSI: parameter and intermediate bytes up to the final one, 40h to 7Eh.
      for (int n = 0; n < kLongestSequence; ++n) {
        const int byte = getch();
        if (byte == ERR || (byte >= 0x40 && byte <= 0x7E)) break;
      }
    } else if (next == 'O') {
      (void)getch();  // SS3 and its one final byte
    }
    return std::string{'\0', '\0'};
  }

  // curses says ERR alike for "no key" and for a terminal that has gone; only the
  // descriptor tells them apart. Gone is a hang-up or an error, or readable with nothing
  // to read (end of file).
  bool terminalGone() const {
    pollfd p{inFd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    int waiting = 0;
    return (p.revents & POLLIN) && (ioctl(inFd_, FIONREAD, &waiting) != 0 || waiting == 0);
  }

  // After a resize the terminal's contents are unknown: draw the whole grid again.
  void redrawAll() {
    if (!drawn_) return;
    clear();
    drawn_ = false;
    const ScreenImage image = shown_;
    render(image);
  }

  SCREEN* screen_;
  FILE* in_;
  FILE* out_;
  int inFd_;
  bool colours_ = false;
  bool drawn_ = false;
  bool restored_ = false;
  bool lost_ = false;
  ScreenImage shown_;
  std::optional<std::string> pending_;
};

void restoreLiveConsoles() {
  // Copy first: restore() takes each console out of the set.
  const std::set<CursesConsole*> consoles = liveConsoles();
  for (CursesConsole* console : consoles) console->restore();
}

// Descriptions ncurses-base ships on every system, tried in turn.
constexpr const char* kBasicTerminals[] = {"xterm", "vt100"};

FILE* streamOn(int fd, const char* mode) {
  const int copy = dup(fd);
  if (copy < 0) return nullptr;
  FILE* stream = fdopen(copy, mode);
  if (stream == nullptr) close(copy);
  return stream;
}

}  // namespace

std::unique_ptr<LocalConsole> openTerminalConsole(int inFd, int outFd, std::string* note) {
  auto say = [note](std::string text) {
    if (note) *note = std::move(text);
  };
  say("");
  if (isatty(inFd) != 1 || isatty(outFd) != 1) return nullptr;
  ensureUtf8Locale();
  FILE* in = streamOn(inFd, "r");
  FILE* out = streamOn(outFd, "w");
  if (in == nullptr || out == nullptr) {
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    say(std::string("cannot use the terminal: ") + std::strerror(errno));
    return nullptr;
  }
  // A terminal type this machine has no description of (TERM unset, or a new terminal's
  // own type on an older server) gives way to a basic one that every terminal follows.
  const char* wanted = std::getenv("TERM");
  const std::string type = wanted && *wanted ? wanted : "";
  std::string shownType = type;  // from the environment: no control character reaches the terminal
  for (char& c : shownType)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  const std::string unknown = type.empty() ? "TERM is not set" : "the terminal type '" + shownType + "' is not known here";
  SCREEN* screen = knownTerminalType(type, outFd) ? newterm(type.c_str(), out, in) : nullptr;
  for (const char* fallback : kBasicTerminals) {
    if (screen != nullptr) break;
    if (!knownTerminalType(fallback, outFd)) continue;
    screen = newterm(fallback, out, in);
    if (screen != nullptr) say(unknown + "; drawing for '" + fallback + "'");
  }
  if (screen == nullptr) {
    std::fclose(in);
    std::fclose(out);
    say(unknown + ", nor is any basic type ('xterm', 'vt100')");
    return nullptr;
  }
  return std::make_unique<CursesConsole>(screen, in, out, inFd);
}

}  // namespace tavrin
