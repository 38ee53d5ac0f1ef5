// What a host can do to the door: here, a caller whose side stops reading. The door's
// monotonic clock runs sixty times as fast (a preloaded shim), so its three minutes without
// progress pass in three seconds.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/door_files.h"
#include "support/door_run.h"

namespace tavrin::test {
namespace {

// A door linked statically (a release build) has no dynamic loader to preload a library.
bool doorTakesPreload() {
  std::ifstream in(PARWICK_BINARY, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<Elf64_Off>(i) * header.e_phentsize));
    if (in.read(reinterpret_cast<char*>(&ph), sizeof ph) && ph.p_type == PT_INTERP) return true;
  }
  return false;
}

void fastMonotonicClock() {
  setenv("LD_PRELOAD", PARWICK_CLOCK_SCALE_SHIM, 1);
  setenv("PARWICK_TEST_CLOCK_SCALE", "60", 1);
  // A sanitized door lets a library be loaded ahead of its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

int unreadOutput(int master) {
  int n = 0;
  return ioctl(master, FIONREAD, &n) == 0 ? n : -1;
}

TEST(HostDoesToDoor, ACallerWhoStopsReadingIsALostCarrierAfterThreeMinutesWithoutProgress) {
  if (!doorTakesPreload()) GTEST_SKIP() << "a statically linked door takes no preloaded clock";
  DoorDir dir;
  dir.layOut({.minutes = 999});
  const std::string playersBefore = readBytes(dir.host / "PLAYER.DAT");
  const std::string dropBefore = readBytes(dir.host / "INFO.1");
  DoorRun run(dir, {"/CP" + dir.door.string(), "/N1"}, true, fastMonotonicClock);
  run.keyAfter("<More>", " ");  // the probe goes unanswered: a plain caller
  run.awaitCastle();
  // From here nothing is read. Each "?" the door takes draws the castle again, until the
  // terminal's buffers are full and a send makes no progress.
  const int master = run.process.masterFd();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run.process.running() && std::chrono::steady_clock::now() < giveUp) {
    [[maybe_unused]] const ssize_t n = ::write(master, "?", 1);  // a full input queue refuses it
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(run.process.running()) << "the door still holds the node";
  EXPECT_GT(unreadOutput(master), 3000) << "the door ended before the caller's side was full";
  ASSERT_EQ(run.exitCode(), 0);

  EXPECT_EQ(readBytes(dir.door / "TAVRIN.ERR").substr(19), "Carrier Lost!!, Terminating...\r\n");
  EXPECT_EQ(readBytes(dir.host / "PLAYER.DAT"), playersBefore);  // written back as it was
  const auto before = splitLines(dropBefore), after = splitLines(readBytes(dir.host / "INFO.1"));
  ASSERT_EQ(after.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    if (i != 4) {
      EXPECT_EQ(after[i], before[i]) << "line " << i + 1;
    }
  }
  const int minutes = std::stoi(after[4]);
  EXPECT_TRUE(minutes <= 999 && minutes > 900) << after[4];  // the minutes left went back
  EXPECT_FALSE(std::filesystem::exists(dir.host / "INFO$$$$.1"));
}

}  // namespace
}  // namespace tavrin::test
