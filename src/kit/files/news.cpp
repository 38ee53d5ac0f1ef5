#include "tavrin/news.h"

#include <string>

#include "tavrin/shared_files.h"
#include "tavrin/exit.h"
#include "tavrin/session.h"
#include "tavrin/text.h"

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
