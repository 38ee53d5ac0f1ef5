#pragma once
// The caller as the host's drop file tells of them, whichever file that was: VARN's INFO.n,
// DOOR32.SYS or DOOR.SYS. Start-up fills it; a door reads it (a standalone door keys its
// own files by `userNumber` or `handle`). The node is Session::nodeNumber, the minutes
// left Session::timeLeft, ANSI and RIP Session::ansiMode and ripMode.
#include <cstdint>
#include <string>

namespace tavrin {

// Which drop file the door was started with.
enum class DropKind : std::int16_t {
  Info = 0,     // VARN's INFO.n (the command line /CP DOORDIR /N NODE)
  Door32 = 1,   // DOOR32.SYS (-D PATH)
  DoorSys = 2,  // DOOR.SYS, its 52-line form or a shorter one (-D PATH)
};

struct CallerDetails {
  DropKind kind = DropKind::Info;
  std::string realName;  // printable, blanks trimmed
  std::string handle;    // the alias; the real name when the file gives none
  // The caller's number in the BBS's user file (DOOR32.SYS line 5, DOOR.SYS line 26; for
  // INFO.n the player index of line 1). 0 when the file gives none.
  std::int32_t userNumber = 0;
  std::int32_t securityLevel = 0;  // 0 when the file gives none
  // 0 ASCII, 1 ANSI, 2 AVATAR, 3 RIP, 4 the most graphics the BBS knows.
  std::int16_t emulation = 0;
  std::string bbsName;  // DOOR32.SYS line 4; "" for the others
  std::int32_t lineSpeed = 0;  // bits per second as the file says; 0 when unknown
};

}  // namespace tavrin
