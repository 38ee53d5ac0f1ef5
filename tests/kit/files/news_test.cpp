#include "tavrin/news.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Under a real file-size limit the item goes out in part: it is cut off again, so the next
// item (another node's, or VARN's) never joins half a line; the visit ends with error 61.
TEST(AppendNewsLog, AnItemThatDoesNotFitLeavesTheFileAsItWas) {
  test::HostFixture h;
  const std::string old(100, 'n');
  h.put("LOGNOW.TXT", old);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{130, 130};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(h.ends([&] { appendNewsLog(h.s, "`2Sir Parwick kissed the stone"); }) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the session went on";
  EXPECT_EQ(h.file("LOGNOW.TXT"), old);
  EXPECT_EQ(h.errorLog(), h.logLine("Program error #61, Terminating..."));
}

}  // namespace
}  // namespace tavrin
