#include "tavrin/session.h"

#include "tavrin/errors.h"
#include "platform/entropy.h"

namespace tavrin {

Session::Session(Clock& c, LocalConsole& con) : clock(c), console(con), screen(this) {
  comm.setClock(clock);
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
  randomSeeded = true;
}

void Session::beep() { console.bell(); }

void Session::reportToCaller(std::string_view bytes) { commSend(*this, bytes); }

}  // namespace tavrin
