// The cost of the door's render with a watcher that never reads attached, against the same
// render with nobody watching: the caller must notice nothing. Target: stuck within 10 %
// of none. A stuck watcher is dropped as soon as its socket is full, so from then on the
// door renders as if nobody watched; BM_RenderWhileAttached shows, for scale, what a
// changed render costs while any watcher is still attached (one non-blocking send).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>
#include <filesystem>
#include <string>

#include "platform/watch_console.h"

namespace {

namespace fs = std::filesystem;
using tavrin::ScreenImage;
using tavrin::WatchConsole;

struct Dir {
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "watch-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Dir() { fs::remove_all(path); }
  std::string path;
};

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

void attach(WatchConsole& console) {
  while (!console.attached()) {
    pollfd p{console.waitFd(), POLLIN, 0};
    poll(&p, 1, 100);
    console.serve();
  }
}

// Two screens that differ, as after every key the caller types.
std::pair<ScreenImage, ScreenImage> screens() {
  ScreenImage a, b;
  for (int column = 1; column <= 80; ++column) a.at(3, column) = {'=', 0x0E};
  b = a;
  b.at(12, 40).ch = '*';
  b.cursorColumn = 41;
  return {a, b};
}

enum class Watcher { None, Stuck };

void renderWith(benchmark::State& state, Watcher kind) {
  Dir dir;
  WatchConsole console(dir.path, 1);
  int fd = -1;
  if (kind != Watcher::None) {
    fd = connectTo(dir.path + "/" + tavrin::watchSocketName(1));
    attach(console);
  }
  auto [a, b] = screens();
  bool flip = false;
  for (auto _ : state) {
    console.render(flip ? a : b);
    flip = !flip;
  }
  state.counters["attached_at_end"] = console.attached() ? 1 : 0;
  if (fd >= 0) close(fd);
}

void BM_RenderNobodyWatching(benchmark::State& state) { renderWith(state, Watcher::None); }
void BM_RenderStuckWatcher(benchmark::State& state) { renderWith(state, Watcher::Stuck); }

// Each iteration: a fresh watcher that never reads, then 32 changed renders (fewer than
// its socket holds, so it stays attached throughout). Time is per render.
void BM_RenderWhileAttached(benchmark::State& state) {
  Dir dir;
  WatchConsole console(dir.path, 1);
  auto [a, b] = screens();
  constexpr int kRenders = 32;
  for (auto _ : state) {
    state.PauseTiming();
    int fd = connectTo(dir.path + "/" + tavrin::watchSocketName(1));
    attach(console);
    state.ResumeTiming();
    for (int i = 0; i < kRenders; ++i) console.render(i % 2 ? a : b);
    state.PauseTiming();
    if (!console.attached()) state.SkipWithError("the watcher was dropped early");
    close(fd);
    console.serve();
    while (console.attached()) console.serve();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRenders);
}

BENCHMARK(BM_RenderNobodyWatching);
BENCHMARK(BM_RenderStuckWatcher);
BENCHMARK(BM_RenderWhileAttached);

}  // namespace

namespace {

// The median of the repetitions of each benchmark, and its coefficient of variation.
class CollectingReporter final : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate) continue;
      if (run.aggregate_name == "median") nanos[run.run_name.str()] = run.GetAdjustedRealTime();
      if (run.aggregate_name == "cv") spread[run.run_name.str()] = 100.0 * run.real_accumulated_time;  // a fraction
    }
  }
  std::map<std::string, double> nanos, spread;
};

}  // namespace

int main(int argc, char** argv) {
  // Repeated, in an order shuffled between the benchmarks, so a change in the machine's load
  // falls on both alike; flags given on the command line come after these and win.
  std::vector<char*> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=9", shuffled = "--benchmark_enable_random_interleaving=true",
              aggregates = "--benchmark_report_aggregates_only=true";
  for (std::string* flag : {&repetitions, &shuffled, &aggregates}) args.push_back(flag->data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const double none = reporter.nanos["BM_RenderNobodyWatching"], stuck = reporter.nanos["BM_RenderStuckWatcher"];
  const double over = none > 0 ? 100.0 * (stuck - none) / none : 0;
  std::printf("| door render with a non-reading watcher attached, median of the repetitions (their cv) |"
              " %.0f ns (%.1f %%), %+.1f %% | nobody watching %.0f ns (%.1f %%) | - | within 10 %% of none | %s |\n",
              stuck, reporter.spread["BM_RenderStuckWatcher"], over, none, reporter.spread["BM_RenderNobodyWatching"],
              none > 0 && over <= 10.0 ? "yes" : "NO");
  benchmark::Shutdown();
  return 0;
}
