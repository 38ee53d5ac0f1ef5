#include "kit/files/news.h"

#include <string>

#include "kit/files/shared_files.h"
#include "kit/session/exit.h"
#include "kit/session/session.h"
#include "kit/session/text.h"

namespace tavrin {

namespace {
constexpr int kNewsFile = 99;
// "`." and 32 blanks, then three "`2-`0=" and a last "`2-": 55 characters.
const std::string kSeparator = "`." + std::string(32, ' ') + "`2-`0=`2-`0=`2-`0=`2-";
}  // namespace

void appendNewsLog(Session& s, std::string_view text) {
  underKitTrap(s, [&] {
    openWithRetry(s, std::string(trimRight(s.hostPath)) + "LOGNOW.TXT", kNewsFile, OpenKind::Append);
    // The item and its separator in one write, so another node's item never comes between.
    s.files[kNewsFile].write(std::string(text) + "\r\n" + kSeparator + "\r\n");
    s.files.close(kNewsFile);
  });
}

}  // namespace tavrin
