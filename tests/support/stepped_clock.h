#pragma once
// The door's clocks as an end-to-end test moves them, through the preloaded clock shim.
// Header only: the shim's path is known to the end-to-end tests alone.
#include <elf.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tavrin/testing/door_files.h"

namespace tavrin::test {

// A door linked statically (a release build) has no dynamic loader to preload a library.
inline bool doorTakesPreload() {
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

// Both clocks run with the real ones, from a wall time of the test's choosing, and step
// when the test says; or the wall clock stands still.
class SteppedClock {
 public:
  SteppedClock(const std::filesystem::path& file, std::int64_t utcSeconds) : file_(file) {
    wall_ = utcSeconds * kNano - realNanos(CLOCK_REALTIME);
    write();
  }
  // Time passes for the door at once: both clocks move on.
  void pass(std::int64_t seconds) {
    wall_ += seconds * kNano;
    monotonic_ += seconds * kNano;
    write();
  }
  // The wall clock is set by hand (or by NTP): only it moves.
  void set(std::int64_t seconds) {
    wall_ += seconds * kNano;
    write();
  }
  // The wall clock stops at this second (UTC), while the monotonic one runs on.
  void freezeWallAt(std::int64_t utcSeconds) {
    frozen_ = utcSeconds * kNano;
    write();
  }
  // For the door's process, before its exec.
  std::function<void()> inChild() const {
    const std::string file = file_.string();
    return [file] {
      setenv("LD_PRELOAD", PARWICK_CLOCK_STEP_SHIM, 1);
      setenv("PARWICK_TEST_CLOCK_FILE", file.c_str(), 1);
      setenv("TZ", "Europe/London", 1);
      // A sanitized door lets a library be loaded ahead of its runtime.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    };
  }

 private:
  static constexpr std::int64_t kNano = 1'000'000'000;
  static std::int64_t realNanos(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNano + ts.tv_nsec;
  }
  void write() const {
    const std::filesystem::path next = file_.string() + ".next";
    writeBytes(next, std::to_string(wall_) + " " + std::to_string(monotonic_) + " " + std::to_string(frozen_) + "\n");
    std::filesystem::rename(next, file_);  // the door reads the old numbers or the new, never a mix
  }
  std::filesystem::path file_;
  std::int64_t wall_ = 0, monotonic_ = 0, frozen_ = 0;
};

}  // namespace tavrin::test
