// Everything the caller receives in a whole visit, byte for byte, against a transcript
// kept in tests/e2e/golden/. How the door hands its bytes to the line (in pieces or
// gathered) must never show in what reaches the caller.
// PARWICK_WRITE_GOLDEN=1 writes the transcripts instead of comparing (to record them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "tavrin/testing/door_files.h"
#include "support/door_run.h"

namespace tavrin::test {
namespace {

const std::filesystem::path kGoldenDir = std::filesystem::path(PARWICK_SOURCE_DIR) / "tests/e2e/golden";

struct Visit {
  const char* name;
  DropSpec drop;
  std::string visitFile;
  std::function<void(DoorRun&)> play;
};

// The first difference, shown with a little of what comes before it.
std::string firstDifference(const std::string& want, const std::string& got) {
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const std::size_t from = at > 40 ? at - 40 : 0;
  return "differs at byte " + std::to_string(at) + " of " + std::to_string(want.size()) + " (got " +
         std::to_string(got.size()) + ")\nwant: " + testing::PrintToString(want.substr(from, 80)) +
         "\ngot:  " + testing::PrintToString(got.substr(from, 80));
}

void PrintTo(const Visit& visit, std::ostream* out) { *out << visit.name; }

class CallerBytes : public testing::TestWithParam<Visit> {};

TEST_P(CallerBytes, WholeVisitIsByteForByteTheRecordedOne) {
  const Visit& visit = GetParam();
  DoorDir dir;
  dir.layOut(visit.drop);
  writeBytes(dir.door / "parwick.dat", visit.visitFile);
  DoorRun run(dir);
  visit.play(run);
  ASSERT_EQ(run.exitCode(), 0);
  const std::filesystem::path golden = kGoldenDir / (std::string(visit.name) + ".bin");
  if (std::getenv("PARWICK_WRITE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(kGoldenDir);
    writeBytes(golden, run.sent());
    GTEST_SKIP() << "recorded " << golden;
  }
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
  const std::string want = readBytes(golden);
  EXPECT_TRUE(want == run.sent()) << firstDifference(want, run.sent());
}

// An ANSI caller: probe, title, castle, a key that does nothing, the menu again, the kiss.
void ansiKiss(DoorRun& run) {
  run.answerDetection();
  run.keyAfter("<More>", " ");
  run.awaitCastle();
  run.keyAfter("", "x");
  run.keyAfter("", "?");
  run.awaitCastle();
  run.kissToPause();
  run.keyAfter("", " ");
}

// A terminal that never answers the probe; the caller leaves the castle.
void plainLeave(DoorRun& run) {
  run.keyAfter("<More>", " ");
  run.awaitCastle();
  run.keyAfter("", "q");
  run.keyAfter("Press a key ...", "\r");
}

void turnedAway(DoorRun& run) {
  run.answerDetection();
  run.keyAfter("<More>", " ");
}

INSTANTIATE_TEST_SUITE_P(
    Visits, CallerBytes,
    testing::Values(Visit{"ansi_kiss", {}, "", ansiKiss},
                    Visit{"plain_leave", {.ansi = false}, "-1\r\n", plainLeave},
                    Visit{"turned_away", {}, "-1\r\n1\r\n", turnedAway}),
    [](const testing::TestParamInfo<Visit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
