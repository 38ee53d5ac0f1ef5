// Throughput of the local screen emulation against libvterm fed the same bytes.
//
// Three streams: plain 78-column lines that scroll, colour-heavy ANSI art (SGR runs and
// CP437 block characters), and cursor movement (CSI H/A/B/C/D). Each is fed to the
// emulation's string path (localWrite), to its byte-at-a-time path (localPutChar) and to
// libvterm, in rounds: every round times one sample of each side back to back, in an order
// that turns from round to round, so a change in the machine's load falls on all alike.
// A ratio is taken within a round; the rows give the median over the rounds and the
// spread (lowest to highest). Prints one Markdown row per stream and path ("| ..."),
// which scripts/bench collects. Arguments: rounds (at least 5) and milliseconds a sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kit/output/screen.h"

#if __has_include(<vterm.h>)
#include <vterm.h>
#define HAVE_VTERM 1
#endif

namespace {

constexpr std::size_t kStreamBytes = 256 * 1024;
constexpr double kTargetRatio = 10.0;

std::string plainLines() {
  std::string out;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> letter(' ', '~');
  while (out.size() < kStreamBytes) {
    for (int i = 0; i < 78; ++i) out += static_cast<char>(letter(rng));
    out += "\r\n";
  }
  return out;
}

std::string ansiArt() {
  static const char* const sgr[] = {"\x1b[1;33m", "\x1b[0;44;37m", "\x1b[0;31m", "\x1b[1;32m",
                                    "\x1b[0;5;1;45;36m", "\x1b[m", "\x1b[0;40;34m", "\x1b[1;37m"};
  static const unsigned char blocks[] = {0xDB, 0xB0, 0xB1, 0xB2, 0xDC, 0xDF, 0xDD, 0xDE, 0xFE};
  std::string out;
  std::mt19937 rng(2);
  std::uniform_int_distribution<std::size_t> pickSgr(0, std::size(sgr) - 1),
      pickBlock(0, std::size(blocks) - 1);
  std::uniform_int_distribution<int> run(1, 4);
  while (out.size() < kStreamBytes) {
    int column = 0;
    while (column < 79) {
      out += sgr[pickSgr(rng)];
      for (int n = run(rng); n > 0 && column < 79; --n, ++column)
        out += static_cast<char>(blocks[pickBlock(rng)]);
    }
    out += "\r\n";
  }
  return out;
}

std::string cursorMoves() {
  std::string out;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> row(1, 24), column(1, 80), step(1, 9), kind(0, 4);
  while (out.size() < kStreamBytes) {
    switch (kind(rng)) {
      case 0:
        out += "\x1b[" + std::to_string(row(rng)) + ";" + std::to_string(column(rng)) + "H";
        break;
      case 1: out += "\x1b[" + std::to_string(step(rng)) + "A"; break;
      case 2: out += "\x1b[" + std::to_string(step(rng)) + "B"; break;
      case 3: out += "\x1b[" + std::to_string(step(rng)) + "C"; break;
      default: out += "\x1b[" + std::to_string(step(rng)) + "D"; break;
    }
    out += '*';
  }
  return out;
}

const std::map<std::string, std::string>& streams() {
  static const std::map<std::string, std::string> all = {
      {"plain", plainLines()}, {"ansi_art", ansiArt()}, {"cursor", cursorMoves()}};
  return all;
}

struct QuietEvents final : tavrin::ScreenEvents {
  void beep() override {}
  void reportToCaller(std::string_view) override {}
};

using Clock = std::chrono::steady_clock;

// One side: feeds its whole stream once per call, keeping its state between calls.
struct Side {
  std::string name;
  std::function<void()> feed;
  int passes = 1;  // feeds in one sample, set so that a sample lasts about the sample time
};

class Emulation {
 public:
  explicit Emulation(const std::string& bytes) : bytes_(bytes), screen_(&events_) { screen_.initLocalScreen(); }
  void write() {
    screen_.localWrite(bytes_);
    benchmark::DoNotOptimize(screen_.image().cells.data());
  }
  void putChar() {
    for (char c : bytes_) screen_.localPutChar(static_cast<std::uint8_t>(c));
    benchmark::DoNotOptimize(screen_.image().cells.data());
  }

 private:
  const std::string& bytes_;
  QuietEvents events_;
  tavrin::LocalScreen screen_;
};

#ifdef HAVE_VTERM
class Vterm {
 public:
  explicit Vterm(const std::string& bytes) : bytes_(bytes), vt_(vterm_new(25, 80)) {
    vterm_set_utf8(vt_, 0);
    vterm_screen_reset(vterm_obtain_screen(vt_), 1);
  }
  ~Vterm() { vterm_free(vt_); }
  Vterm(const Vterm&) = delete;
  Vterm& operator=(const Vterm&) = delete;
  void write() {
    vterm_input_write(vt_, bytes_.data(), bytes_.size());
    benchmark::ClobberMemory();
  }

 private:
  const std::string& bytes_;
  VTerm* vt_;
};
#endif

// Bytes a second of one sample of side.
double sample(Side& side, std::size_t bytes) {
  const auto start = Clock::now();
  for (int i = 0; i < side.passes; ++i) side.feed();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) * side.passes / seconds;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 9);
  const double sampleSeconds = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 30) / 1000.0;
  std::printf("emulation: %d rounds, a sample of each side about %.0f ms, sides interleaved\n", rounds,
              sampleSeconds * 1000);
  for (const auto& [name, bytes] : streams()) {
    Emulation forWrite(bytes), forPutChar(bytes);
    std::vector<Side> sides = {{"localWrite", [&] { forWrite.write(); }},
                               {"localPutChar", [&] { forPutChar.putChar(); }}};
#ifdef HAVE_VTERM
    Vterm vterm(bytes);
    sides.push_back({"libvterm", [&] { vterm.write(); }});
#endif
    // Warm each side up and size its sample.
    for (Side& side : sides) {
      side.feed();
      const double once = static_cast<double>(bytes.size()) / sample(side, bytes.size());
      side.passes = std::max(1, static_cast<int>(sampleSeconds / once));
    }
    std::map<std::string, std::vector<double>> rates, ratios;
    for (int r = 0; r < rounds; ++r) {
      std::map<std::string, double> now;
      for (std::size_t i = 0; i < sides.size(); ++i) {
        Side& side = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
        now[side.name] = sample(side, bytes.size());
        rates[side.name].push_back(now[side.name]);
      }
      if (now.count("libvterm"))
        for (const char* ours : {"localWrite", "localPutChar"}) ratios[ours].push_back(now[ours] / now["libvterm"]);
    }
    const Spread peer = spreadOf(rates["libvterm"]);
    for (const char* ours : {"localWrite", "localPutChar"}) {
      const Spread rate = spreadOf(rates[ours]), ratio = spreadOf(ratios[ours]);
      const bool string = std::string(ours) == "localWrite";
      char target[64];
      std::snprintf(target, sizeof target, string ? ">= %.0fx libvterm" : "-", kTargetRatio);
      if (ratios[ours].empty()) {
        std::printf("| emulation throughput, %s stream, %s, median (lowest-highest) of %d | %.0f MB/s (%.0f-%.0f) |"
                    " libvterm not built | - | %s | not measured |\n",
                    name.c_str(), ours, rounds, rate.median / 1e6, rate.low / 1e6, rate.high / 1e6, target);
        continue;
      }
      std::printf("| emulation throughput, %s stream, %s, median (lowest-highest) of %d | %.0f MB/s (%.0f-%.0f),"
                  " %.1fx (%.1f-%.1fx) | libvterm %.0f MB/s (%.0f-%.0f) | - | %s | %s |\n",
                  name.c_str(), ours, rounds, rate.median / 1e6, rate.low / 1e6, rate.high / 1e6, ratio.median,
                  ratio.low, ratio.high, peer.median / 1e6, peer.low / 1e6, peer.high / 1e6, target,
                  !string ? "-" : ratio.median >= kTargetRatio ? "yes" : "NO");
    }
  }
  return 0;
}
