#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin {
struct Session;

// The scan codes of the SysOp keys F1-F4, as the local keyboard gives them after a NUL.
inline constexpr int kScanF1 = 59, kScanF2 = 60, kScanF3 = 61, kScanF4 = 62;

// Whether the keys typed before a wait began count for it. Keep: they are read in order
// (the caller's line holds what was typed; the kit keeps what it has read and not yet
// given). Drop: everything waiting is thrown away first, as a menu that must not take a
// key meant for the screen before it does.
enum class TypeAhead { Drop, Keep };

// One key from the local keyboard or the caller: a character " ".."z" as typed (compare
// both cases), "\b" for backspace, or "" for Enter; nothing else. Keys typed before the
// call are thrown away. While it waits it keeps the status line and the caller's minutes
// going and serves the SysOp keys and hot keys; it does not return when the visit ends
// meanwhile (time expired, the inactivity limit, a lost carrier, F3, F4).
std::string getKey(Session& s);
// The same, with the keys typed before the call kept when earlier is Keep.
std::string getKey(Session& s, TypeAhead earlier);

// A key by name. The caller's terminal sends cursor and function keys as sequences (the
// ANSI-BBS/SyncTERM, VT100 and xterm forms); the kit reads them whole. A lone ESC is
// Escape once no more of a sequence follows within kEscapeWaitMs.
enum class KeyName : std::uint8_t {
  Character,  // `character` holds the byte: 0x20-0x7e, or 0x80-0xff (code page 437)
  Enter,      // CR (a LF or NUL right after it is part of it), or a lone LF
  Backspace,  // ^H or DEL (what most terminals' Backspace sends)
  Tab,
  Escape,
  Up, Down, Left, Right,
  Home, End, Insert, Delete, PageUp, PageDown,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};
inline constexpr int kEscapeWaitMs = 150;

struct Key {
  KeyName name = KeyName::Character;
  char character = 0;  // for Character only
  bool local = false;  // from the sysop's keyboard
  // A Character of either case of c (c a letter), or exactly c.
  bool is(char c) const;
  friend bool operator==(const Key& a, const Key& b) { return a.name == b.name && a.character == b.character; }
};
// "Up", "F5", "Enter", or the character itself: for logs and tests.
std::string keyText(const Key& key);

// The next key from either side, by name. Waits as getKey does (status line, minutes,
// inactivity limit, SysOp keys, hot keys). Unknown sequences and other control characters
// are passed over.
Key readKey(Session& s, TypeAhead earlier = TypeAhead::Keep);

// The characters waiting on the caller's line now, at most 64 KiB of them (the rest stays
// for the next call), or ""; never waits.
std::string drainRemoteInput(Session& s);
// The first character waiting on the caller's line, or ""; never waits.
std::string pollRemoteChar(Session& s);

// How a line is read.
struct LineInputOptions {
  std::size_t maxLength = 255;  // keys past it are refused (the bell)
  // The characters taken; any other is refused. The default takes every printable one.
  unsigned char lowest = ' ';
  unsigned char highest = 0xff;
  // Keys typed before the prompt was printed: kept (a line typed ahead) or dropped.
  TypeAhead earlier = TypeAhead::Drop;
};

// Prints the prompt, then reads keys with echo until Enter; the line without the Enter.
// Every byte that arrives while it reads counts, so a line pasted or sent whole by the
// caller's client is read whole. Backspace (^H or DEL) takes back the character before the
// cursor; Left, Right, Home and End move in the line, Delete takes the character under the
// cursor, and a character typed in the middle is put in there. The default takes up to 255
// printable characters and drops what was typed before the prompt.
std::string lineInput(Session& s, std::string_view prompt);
std::string lineInput(Session& s, std::string_view prompt, const LineInputOptions& options);

// The SysOp keys: NUL + scan code from the local keyboard (or `tavrin-admin watch`). One
// table serves them at every key wait and while a send waits for room on the line; the
// kit's own are F1 (five minutes more), F2 (five less), F3 (the caller back to the host)
// and F4 (hang up). A door adds its own, or puts another action on one of the kit's; an
// empty action takes a key off the table. While a send waits for room, a door's key is
// served once the send has returned.
void setSysOpKey(Session& s, int scanCode, std::function<void(Session&)> action);
// A hot key: at every key wait the kit serves it (the action runs) instead of giving it
// to the wait, which goes on. From either side; an empty action takes it off.
void setHotKey(Session& s, const Key& key, std::function<void(Session&)> action);

}  // namespace tavrin
