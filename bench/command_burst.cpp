// A burst of seeks or stops sent at once (an arrow key held on the seek slider,
// a script), then a load: how long the load takes, beside a load with nothing
// queued before it, on a real-time paced device. "ratio" is the load after the
// burst over the load alone; the burst should cost the load no more than one
// seek already under way.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "audio/engine.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Burst { Seeks, Stops };

// A default device that plays nothing, paced to real time by the device layer.
void use_null_device() {
  const fs::path dir = fs::temp_directory_path() / "quelp-bench";
  fs::create_directories(dir);
  const fs::path conf = dir / "null-device.conf";
  std::ofstream(conf) << "pcm.!default { type null }\n";
  ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf.string()).c_str(), 1);
}

double load_ms(quelp::audio::Engine& engine, const std::string& path) {
  const auto t0 = Clock::now();
  auto info = engine.load(path);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return info ? ms : -1;
}

void burst_then_load(benchmark::State& state, Burst burst) {
  use_null_device();
  const std::string a = quelp::bench::input("burst-a.flac", {"-c:a", "flac"}, 60);
  const std::string b = quelp::bench::input("burst-b.flac", {"-c:a", "flac"}, 60);
  auto engine = quelp::audio::Engine::create();
  if (!engine || a.empty() || b.empty()) {
    state.SkipWithError("no engine or no input");
    return;
  }
  const int count = int(state.range(0));
  double alone_total = 0, after_total = 0;
  int runs = 0;
  for (auto _ : state) {
    // A load with nothing queued, from a playing track.
    (void)(*engine)->load(a);
    (void)(*engine)->play();
    const double alone = load_ms(**engine, b);
    (void)(*engine)->load(a);
    (void)(*engine)->play();
    for (int i = 0; i < count; ++i) {
      if (burst == Burst::Seeks)
        (void)(*engine)->seek(1.0 + (i % 40));
      else
        (void)(*engine)->stop();
    }
    const double after = load_ms(**engine, b);
    if (alone < 0 || after < 0) {
      state.SkipWithError("a load failed");
      return;
    }
    state.SetIterationTime(after / 1000.0);
    alone_total += alone;
    after_total += after;
    ++runs;
  }
  state.counters["alone_ms"] = alone_total / runs;
  state.counters["after_burst_ms"] = after_total / runs;
  state.counters["ratio"] = after_total / alone_total;
}

const bool registered = [] {
  benchmark::RegisterBenchmark("load_after_burst/seeks", burst_then_load, Burst::Seeks)
      ->Arg(100)
      ->Arg(200)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  benchmark::RegisterBenchmark("load_after_burst/stops", burst_then_load, Burst::Stops)
      ->Arg(100)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
