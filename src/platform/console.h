#pragma once
// The sysop's side of the door: a screen that shows the kit's ScreenImage and a keyboard.
#include <memory>
#include <string>

#include "tavrin/screen_image.h"

namespace tavrin {

class LocalConsole {
 public:
  virtual ~LocalConsole() = default;
  // Shows the image, redrawing only what changed since the last call.
  virtual void render(const ScreenImage&) = 0;
  // One local key without waiting: "" when none, one byte for an ordinary key,
  // NUL + scan code for a function or cursor key (F1..F4 are 59..62).
  virtual std::string readKey() = 0;
  // True when a key is waiting; the key stays unread.
  virtual bool keyPending() = 0;
  virtual void bell() = 0;
  // Descriptor that becomes readable when a key may be waiting; -1 when there is none.
  virtual int waitFd() const = 0;
  // Gives the terminal back as it was. Safe to call more than once.
  virtual void restore() = 0;
  virtual bool headless() const { return false; }
  // The terminal went away (end of file, hang-up, a read error): the console is closed,
  // never drawn on nor polled again, and gives no keys.
  virtual bool lost() const { return false; }
};

// No screen, no keyboard: driver mode, where standard I/O is the caller.
class HeadlessConsole final : public LocalConsole {
 public:
  void render(const ScreenImage&) override {}
  std::string readKey() override { return {}; }
  bool keyPending() override { return false; }
  void bell() override {}
  int waitFd() const override { return -1; }
  void restore() override {}
  bool headless() const override { return true; }
};

// Stands in for the console until start-up knows whether the door has a local screen
// (local and serial mode) or none (driver mode, where standard I/O is the caller). Until
// then nothing is drawn: the grid keeps everything and the first render shows it whole.
class DeferredConsole final : public LocalConsole {
 public:
  void activate(std::unique_ptr<LocalConsole> console) { inner_ = std::move(console); }
  bool active() const { return inner_ != nullptr; }
  LocalConsole* inner() { return inner_.get(); }

  void render(const ScreenImage& image) override {
    if (inner_) inner_->render(image);
  }
  std::string readKey() override { return inner_ ? inner_->readKey() : std::string(); }
  bool keyPending() override { return inner_ && inner_->keyPending(); }
  void bell() override {
    if (inner_) inner_->bell();
  }
  int waitFd() const override { return inner_ ? inner_->waitFd() : -1; }
  void restore() override {
    if (inner_) inner_->restore();
  }
  bool headless() const override { return !inner_ || inner_->headless(); }
  bool lost() const override { return inner_ && inner_->lost(); }

 private:
  std::unique_ptr<LocalConsole> inner_;
};

// The ncursesw console on the terminal open as inFd/outFd. Returns nullptr when that
// descriptor is no terminal or curses cannot start on it.
// `note`, when given, says that a terminal type the machine does not know gave way to a
// basic one, or that not even that could be had (then nullptr); "" otherwise.
std::unique_ptr<LocalConsole> openTerminalConsole(int inFd, int outFd, std::string* note = nullptr);

}  // namespace tavrin
