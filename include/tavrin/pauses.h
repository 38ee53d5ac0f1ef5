#pragma once
#include <string_view>

namespace tavrin {
struct Session;

// "<More>" in white, then one key (getKey: the visit may end meanwhile).
void morePrompt(Session& s);
// A line end, "Press a key ..." in white with a line end, then one key.
void pressAKey(Session& s);
// Shows NAME.RIP / NAME.CLR / NAME.BBS (or name as given when it has a full stop), 23 lines
// a page. Returns found.
bool displayFile(Session& s, std::string_view name, bool clearFirst, bool pause);

}  // namespace tavrin
