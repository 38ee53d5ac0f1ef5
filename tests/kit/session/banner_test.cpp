// The banner start-up shows on the local screen only: the door's own lines, or the kit's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/testing/door_files.h"
#include "tavrin/testing/fakes.h"
#include "support/temp_dir.h"
#include "tavrin/session.h"
#include "kit/session/startup.h"
#include "tavrin/text.h"
#include "tavrin/version.h"
#include "platform/files.h"

namespace tavrin {
namespace {

// Keeps every different top two rows the sysop was shown.
class TopRowsConsole final : public LocalConsole {
 public:
  void render(const ScreenImage& image) override {
    // Screen rows come back padded with blanks, so both are trimmed and the cases need only spell
    // out the visible text. Repeats are dropped against the last pair only, so a pair that returns
    // later is stored again.
    std::vector<std::string> rows{std::string(trimRight(test::rowText(image, 1))),
                                  std::string(trimRight(test::rowText(image, 2)))};
    if (shown.empty() || shown.back() != rows) shown.push_back(rows);
  }
  std::string readKey() override { return {}; }
  bool keyPending() override { return false; }
  void bell() override {}
  int waitFd() const override { return -1; }
  void restore() override {}
  std::vector<std::vector<std::string>> shown;
};

TEST(Banner, TheDoorsOwnLinesElseTheKitsNamingTheDoor) {
  struct Case {
    std::vector<std::string> banner;
    std::vector<std::string> shown;
  };
  // With no banner of its own the door gets two lines from the kit: "The Lantern Room" loses the
  // padding of its 30-wide field and " v2.1" brings its own blank, which gives "The Lantern Room
  // v2.1". Lines the door supplies take the place of the kit's in both rows.
  const Case cases[] = {
      {{}, {"  The Lantern Room v2.1", std::string("  A door on the tavrin kit ") + TAVRIN_VERSION_STRING}},
      {{"  First of ours", "  Second of ours"}, {"  First of ours", "  Second of ours"}},
  };
  for (const Case& c : cases) {
    test::KeepWorkingDirectory keep;
    test::DoorDir d;
    d.layOut({.commPort = 0});
    test::FakeClock clock;
    TopRowsConsole console;
    Session s(clock, console);
    s.doorName = fixedWidth("The Lantern Room", 30);
    s.doorVersion = fixedWidth(" v2.1", 10);
    s.banner = c.banner;
    changeDirectory(d.host.string());
    startUp(s, d.commandTail());
    s.files.closeAll();
    bool seen = false;
    // Later drawing can replace the banner, so one frame that holds both rows together is enough.
    for (const auto& rows : console.shown) seen = seen || rows == c.shown;
    EXPECT_TRUE(seen);
  }
}

}  // namespace
}  // namespace tavrin
