#pragma once
// The consoles the door runs with: none (driver mode), one chosen once start-up knows the
// line mode, and the ncursesw console on a terminal.
#include <memory>
#include <string>

#include "tavrin/console.h"

namespace tavrin {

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
