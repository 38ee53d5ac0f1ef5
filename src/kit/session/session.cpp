#include "tavrin/session.h"

namespace tavrin {

Session::Session(Clock& c, LocalConsole& con) : clock(c), console(con), screen(this) {
  comm.setClock(clock);
  uniform = [this] { return std::generate_canonical<double, 53>(randomEngine); };
}

void Session::beep() { console.bell(); }

void Session::reportToCaller(std::string_view bytes) { commSend(*this, bytes); }

}  // namespace tavrin
