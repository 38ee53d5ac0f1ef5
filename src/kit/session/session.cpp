/*
 * Builds one visit's kit state and binds the session's references to its rooms. Screen events come
 * back through KitState to the console bell and the caller's line.
 */
#include "tavrin/session.h"

#include "kit/comm/comm.h"
#include "platform/entropy.h"
#include "tavrin/errors.h"
#include "kit/session/rooms.h"

namespace tavrin {

namespace detail {

KitState::KitState(Session& s, LocalConsole& console) : output(console), session_(s) {
  output.screen.setEvents(this);
}

void KitState::beep() { output.console.bell(); }

void KitState::reportToCaller(std::string_view bytes) { commSend(session_, bytes); }

}  // namespace detail

// Members initialise in declaration order, so kit_ must be declared before the references that
// bind into it.
Session::Session(Clock& c, LocalConsole& con)
    : kit_(std::make_unique<detail::KitState>(*this, con)),
      clock(c),
      output(kit_->output),
      keys(kit_->keys),
      time(kit_->time),
      line(kit_->line),
      exit(kit_->exit) {
  line.comm.setClock(clock);
  uniform = [this] {
    if (!randomSeeded) seedRandomFromEntropy();
    return std::generate_canonical<double, 53>(randomEngine);
  };
}

void Session::seedRandomFromEntropy() {
  const auto words = entropyWords();
  if (!words) throw KitError{err::kDeviceIo};
  std::seed_seq seed(words->begin(), words->end());
  randomEngine.seed(seed);
  // Set last, so after a failed entropy read the next draw tries again.
  randomSeeded = true;
}

// Defaulted here, where KitState is complete, as unique_ptr's deleter needs.
Session::~Session() = default;

void refreshLocal(Session& s) {
  s.output.console.render(s.output.screen.image());
  s.output.lastRefreshMs = s.clock.monotonicMillis();
}

// Returns the clock time the next redraw is due, or 0 when it has just redrawn.
std::int64_t refreshDuringSend(Session& s) {
  const std::int64_t due = s.output.lastRefreshMs + kSendRefreshMs;
  if (s.clock.monotonicMillis() < due) return due;
  refreshLocal(s);
  return 0;
}

}  // namespace tavrin
