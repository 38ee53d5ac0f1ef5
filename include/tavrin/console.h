#pragma once
// The sysop's side of the door: a screen that shows the kit's ScreenImage and a keyboard.
// The kit draws on it; a door never needs it (tests give a fake).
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

}  // namespace tavrin
