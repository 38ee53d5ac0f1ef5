// Throughput of the local screen emulation against libvterm fed the same bytes.
//
// Three streams: plain 78-column lines that scroll, colour-heavy ANSI art (SGR runs and
// CP437 block characters), and cursor movement (CSI H/A/B/C/D). After the runs the binary
// prints one Markdown row per stream ("| ..."), which scripts/bench collects.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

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

void localWrite(benchmark::State& state, const std::string& name) {
  const std::string& bytes = streams().at(name);
  QuietEvents events;
  tavrin::LocalScreen screen(&events);
  screen.initLocalScreen();
  for (auto _ : state) {
    screen.localWrite(bytes);
    benchmark::DoNotOptimize(screen.image().cells.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void localPutChar(benchmark::State& state, const std::string& name) {
  const std::string& bytes = streams().at(name);
  QuietEvents events;
  tavrin::LocalScreen screen(&events);
  screen.initLocalScreen();
  for (auto _ : state) {
    for (char c : bytes) screen.localPutChar(static_cast<std::uint8_t>(c));
    benchmark::DoNotOptimize(screen.image().cells.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

#ifdef HAVE_VTERM
void libvterm(benchmark::State& state, const std::string& name) {
  const std::string& bytes = streams().at(name);
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    vterm_input_write(vt, bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  vterm_free(vt);
}
#endif

void registerAll() {
  for (const auto& [name, bytes] : streams()) {
    benchmark::RegisterBenchmark(("localWrite/" + name).c_str(), localWrite, name);
    benchmark::RegisterBenchmark(("localPutChar/" + name).c_str(), localPutChar, name);
#ifdef HAVE_VTERM
    benchmark::RegisterBenchmark(("libvterm/" + name).c_str(), libvterm, name);
#endif
  }
}

// The console output as usual, and the rates kept for the summary rows.
class CollectingReporter final : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (!run.error_occurred && it != run.counters.end())
        rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

double rate(const CollectingReporter& r, const std::string& name) {
  auto it = r.rates.find(name);
  return it == r.rates.end() ? 0.0 : it->second;
}

void printSummary(const CollectingReporter& reporter) {
  for (const auto& [name, bytes] : streams()) {
    const double ours = rate(reporter, "localWrite/" + name);
    const double peer = rate(reporter, "libvterm/" + name);
    if (ours == 0.0) continue;
    if (peer > 0.0) {
      const double ratio = ours / peer;
      std::printf("| emulation throughput, %s stream | %.0f MB/s (%.1fx) | libvterm %.0f MB/s | >= %.0fx libvterm | %s |\n",
                  name.c_str(), ours / 1e6, ratio, peer / 1e6, kTargetRatio, ratio >= kTargetRatio ? "yes" : "NO");
    } else {
      std::printf("| emulation throughput, %s stream | %.0f MB/s | libvterm not built | >= %.0fx libvterm | not measured |\n",
                  name.c_str(), ours / 1e6, kTargetRatio);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  printSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
