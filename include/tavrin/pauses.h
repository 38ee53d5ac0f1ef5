#pragma once
#include <string_view>

namespace tavrin {
struct Session;

void morePrompt(Session& s);
void pressAKey(Session& s);
// Shows NAME.RIP / NAME.CLR / NAME.BBS (or name as given when it has a full stop), 23 lines
// a page. Returns found.
bool displayFile(Session& s, std::string_view name, bool clearFirst, bool pause);

}  // namespace tavrin
