// The way-out journal's entry: read back whole, and never taken from a journal cut off or
// changed in a byte (a crash mid-write, a torn sector), which is no entry at all.
#include <gtest/gtest.h>

#include <string>

#include "kit/files/writeback_journal.h"

namespace tavrin {
namespace {

JournalEntry sample() {
  JournalEntry e;
  e.node = 7;
  e.players = "/srv/varn/PLAYER.DAT";
  e.offset = 472;
  e.oldLength = 708;
  e.oldBytes = std::string(236, '\0') + "";
  e.oldBytes[3] = '\n';  // bytes of any value, line ends too
  e.newBytes = std::string(236, 'x');
  e.target = "/srv/varn/INFO.7";
  e.temporary = "/srv/varn/INFO$$$$.7.0123456789abcdef";
  e.oldText = "0\r\nFAIRY NO\r\n";
  e.newText = "0\r\nFAIRY YES\r\n";
  return e;
}

bool same(const JournalEntry& a, const JournalEntry& b) {
  return a.node == b.node && a.players == b.players && a.offset == b.offset && a.oldLength == b.oldLength &&
         a.oldBytes == b.oldBytes && a.newBytes == b.newBytes && a.target == b.target && a.temporary == b.temporary &&
         a.oldText == b.oldText && a.newText == b.newText;
}

TEST(WriteBackJournal, AnEntryReadsBackAsWritten) {
  const auto back = decodeJournal(encodeJournal(sample()));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(same(*back, sample()));
  JournalEntry dropOnly;
  dropOnly.node = 1;
  dropOnly.target = "/v/INFO.1";
  dropOnly.temporary = "/v/INFO$$$$.1.00000000000000ff";
  const auto back2 = decodeJournal(encodeJournal(dropOnly));
  ASSERT_TRUE(back2.has_value());
  EXPECT_TRUE(same(*back2, dropOnly));
}

TEST(WriteBackJournal, NoPartOfAnEntryAndNoChangedByteIsAnEntry) {
  const std::string text = encodeJournal(sample());
  for (std::size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(decodeJournal(text.substr(0, n)).has_value()) << n;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    EXPECT_FALSE(decodeJournal(changed).has_value()) << i;
  }
  EXPECT_FALSE(decodeJournal(text + "x").has_value());
  EXPECT_FALSE(decodeJournal(std::string(text.size(), '\0')).has_value());
}

}  // namespace
}  // namespace tavrin
