// parwick-admin players: the records the door sees, read as the door reads them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tavrin/text.h"
#include "support/admin_run.h"
#include "tavrin/testing/door_files.h"

namespace tavrin::test {
namespace {

std::vector<int> listedRecords(const std::string& json) {
  std::vector<int> numbers;
  const std::regex record("\"record\": ([0-9]+)");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), record); it != std::sregex_iterator(); ++it)
    numbers.push_back(std::stoi((*it)[1]));
  return numbers;
}

// The door counts a file's records rounding half to even; the listing shows those records.
TEST(AdminPlayers, ListsTheRecordsTheDoorCounts) {
  DoorDir dir;
  dir.layOut();
  const std::string whole = readBytes(dir.host / "PLAYER.DAT");  // three records
  const struct {
    std::size_t bytes;
    std::vector<int> records;
    std::string warning;
  } cases[] = {
      {0, {}, ""},
      {117, {}, "the last 117 bytes of "},
      {118, {}, "the last 118 bytes of "},
      {119, {1}, "record 1 of "},
      {235, {1}, "record 1 of "},
      {236, {1}, ""},
      {237, {1}, "the last 1 byte of "},
      {354, {1, 2}, "record 2 of "},
      {400, {1, 2}, "record 2 of "},
      {472, {1, 2}, ""},
      {590, {1, 2}, "the last 118 bytes of "},
  };
  for (const auto& c : cases) {
    const auto file = dir.root / ("PLAYER" + std::to_string(c.bytes) + ".DAT");
    writeBytes(file, whole.substr(0, c.bytes));
    const AdminResult r = runAdmin({"players", "--json", file.string()});
    EXPECT_EQ(r.code, 0) << c.bytes << r.err;
    EXPECT_EQ(listedRecords(r.out), c.records) << c.bytes << "\n" << r.out;
    if (c.warning.empty())
      EXPECT_EQ(r.err, "") << c.bytes;
    else
      EXPECT_TRUE(r.err.starts_with("parwick-admin players: " + c.warning)) << c.bytes << ": " << r.err;
  }
  // The record cut short is the door's record 2: its name is whole, the rest reads as zeros.
  writeBytes(dir.root / "P.DAT", whole.substr(0, 400));
  const AdminResult table = runAdmin({"players", (dir.root / "P.DAT").string()});
  EXPECT_NE(table.out.find("\n   2  Elsbeth "), std::string::npos) << table.out;
  EXPECT_EQ(table.err, "parwick-admin players: record 2 of " + (dir.root / "P.DAT").string() +
                           " holds only 164 bytes of 236; the door reads the rest as zero bytes\n");
}

// Names are CP437: shown by their glyphs, never as bytes that could steer the terminal.
TEST(AdminPlayers, TextsAreCp437Glyphs) {
  DoorDir dir;
  PlayerRecord zoe = makePlayer("Zo\x89", 2);
  PlayerRecord hostile = makePlayer("\x1b]2;OWNED\x07\x9b\x0e\"\\", 3);
  hostile.longName = fixedWidth("\x01\x7f\xfe", 50);
  dir.writePlayers({zoe, hostile});
  const std::string file = (dir.host / "PLAYER.DAT").string();

  const AdminResult json = runAdmin({"players", "--json", file});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"name\": \"Zo\\u00eb\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"name\": \"\\u2190]2;OWNED\\u2022\\u00a2\\u266b\\\"\\\\\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"longName\": \"\\u263a\\u2302\\u25a0\""), std::string::npos) << json.out;
  for (unsigned char c : json.out) EXPECT_TRUE(c == '\n' || (c >= 32 && c < 127)) << int(c);

  const AdminResult table = runAdmin({"players", file});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("  Zo\u00eb" + std::string(17, ' ') + " "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\u2190]2;OWNED\u2022\u00a2\u266b\"\\"), std::string::npos) << table.out;
  for (unsigned char c : std::string("\x1b\x07\x0e\x9b")) EXPECT_EQ(table.out.find(static_cast<char>(c)), std::string::npos);
}

// A file the system cannot read gives a message and exit 1, never an abort.
TEST(AdminPlayers, AReadErrorIsAMessage) {
  // A sysfs attribute that stats as 4096 bytes and fails every read (EINVAL).
  const std::string failing = "/sys/class/net/lo/speed";
  if (!std::filesystem::exists(failing) || std::ifstream(failing).get() != EOF)
    GTEST_SKIP() << failing << " is not a file whose reads fail here";
  const AdminResult r = runAdmin({"players", failing});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "parwick-admin players: cannot read record 1 of " + failing + ": device I/O error\n");
  EXPECT_EQ(r.out, "");
  // The JSON stays whole: the records before the failing one (none here), then exit 1.
  const AdminResult json = runAdmin({"players", "--json", failing});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err, r.err);
  EXPECT_EQ(json.out, "[]\n");

  DoorDir dir;
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {(dir.root / "missing").string(), "there is no file " + (dir.root / "missing").string()},
           {dir.host.string(), dir.host.string() + " is not a plain file"}}) {
    const AdminResult e = runAdmin({"players", path});
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err, "parwick-admin players: " + message + "\n");
  }
}

// The file is read record by record: a player file far larger than the memory the tool
// may use is listed whole.
TEST(AdminPlayers, ABigFileIsStreamed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit and the address sanitizer do not mix";
#else
  DoorDir dir;
  dir.layOut();
  const auto file = dir.root / "BIG.DAT";
  constexpr std::uintmax_t kBytes = 300u << 20;  // sparse: 300 MiB of zero records
  {
    std::ofstream out(file, std::ios::binary);
    out << readBytes(dir.host / "PLAYER.DAT");
  }
  std::filesystem::resize_file(file, kBytes);
  AdminOptions o;
  o.discardOutput = true;
  o.beforeStart = [] {
    const rlimit limit{128u << 20, 128u << 20};
    setrlimit(RLIMIT_AS, &limit);
  };
  for (const auto& args : std::vector<std::vector<std::string>>{{"players", "--json", file.string()},
                                                                  {"players", file.string()}}) {
    const AdminResult r = runAdmin(args, o);
    EXPECT_EQ(r.signal, 0) << args.size();
    EXPECT_EQ(r.code, 0) << args.size() << r.err;
    EXPECT_EQ(r.err, "parwick-admin players: record 1332936 of " + file.string() +
                         " holds only 140 bytes of 236; the door reads the rest as zero bytes\n");
  }
#endif
}

}  // namespace
}  // namespace tavrin::test
