#include "kit/files/news.h"

#include <gtest/gtest.h>

#include "support/host_files.h"

namespace tavrin {
namespace {

const std::string kSeparator =
    "`.                                `2-`0=`2-`0=`2-`0=`2-";

TEST(AppendNewsLog, EachItemIsItsTextAndTheSeparator) {
  test::HostFixture h;
  ASSERT_EQ(kSeparator.size(), 55u);
  appendNewsLog(h.s, "`2Sir Parwick kissed the stone");
  appendNewsLog(h.s, "");
  EXPECT_EQ(h.file("LOGNOW.TXT"), "`2Sir Parwick kissed the stone\r\n" + kSeparator + "\r\n\r\n" +
                                      kSeparator + "\r\n");
  EXPECT_EQ(h.s.files.openCount(), 0u);
}

TEST(AppendNewsLog, AppendsToTheHostsFileWhateverItsCase) {
  test::HostFixture h;
  h.put("LogNow.txt", "old\r\n");
  appendNewsLog(h.s, "new");
  EXPECT_EQ(h.file("LogNow.txt"), "old\r\nnew\r\n" + kSeparator + "\r\n");
  EXPECT_FALSE(h.has("LOGNOW.TXT"));
}

}  // namespace
}  // namespace tavrin
