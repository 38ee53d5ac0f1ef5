#pragma once
// The kit's own state for one visit, grouped by the room that owns it. Complete only
// inside the kit (and its tests and tools): a door sees these as names only, through
// Session's references s.output, s.keys, s.time, s.line and s.exit.
#include <string_view>

#include "kit/output/output_room.h"
#include "kit/input/key_room.h"
#include "kit/input/time_room.h"
#include "kit/comm/line_room.h"
#include "kit/session/exit_room.h"
#include "tavrin/session.h"

namespace tavrin {

namespace detail {

struct KitState final : private ScreenEvents {
  KitState(Session& s, LocalConsole& console);
  OutputRoom output;
  KeyRoom keys;
  TimeRoom time;
  LineRoom line;
  ExitRoom exit;

 private:
  void beep() override;
  void reportToCaller(std::string_view bytes) override;
  Session& session_;
};

}  // namespace detail

}  // namespace tavrin
