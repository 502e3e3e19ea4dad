// The analysis side of the engine: the whole-file scan (decode, fold, silence
// search and loudness meter) in seconds of audio per second of CPU, the meter on
// its own, and the cost of one audio_spectrum and one audio_waveform request.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <random>

#include "audio/analysis.hpp"
#include "audio/loudness.hpp"
#include "audio/scan.hpp"
#include "audio/shared.hpp"
#include "bench_support.hpp"

namespace {

using namespace quelp::audio;

// This clock counts only the CPU time of the calling thread, so time spent waiting, or work done
// on another thread, is not in the figure.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

using quelp::bench::Input;
const Input kInputs[] = {
    {"flac", "ten.flac", {"-c:a", "flac"}},
    {"mp3", "ten.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
    {"opus", "ten.opus", {"-c:a", "libopus", "-b:a", "128k"}},
};

void scan(benchmark::State& state, const Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  Shared shared;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    auto s = decode::survey(path, shared, 0);
    cpu += thread_cpu_seconds() - t0;
    // A survey without a loudness result counts as a failure too, because the line after this
    // check reads it.
    if (!s || !s->loudness) {
      state.SkipWithError("the scan found nothing");
      return;
    }
    benchmark::DoNotOptimize(s->loudness->lufs);
  }
  // Each pass covers the default 600 seconds of input, and the division by CPU time is done here
  // by hand: two passes costing 4 s in all give 1200 / 4 = 300.
  state.counters["audio_s_per_cpu_s"] = double(state.iterations()) * 600.0 / cpu;
}

void meter(benchmark::State& state) {
  // The fixed seed gives the same noise on every run, so figures can be compared.
  std::mt19937 g(3);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> block(44100 * 2);
  for (auto& x : block) x = d(g);
  for (auto _ : state) {
    // A new meter per iteration keeps earlier audio out of the result; building and finishing it
    // are part of the measured cost.
    loudness::Meter m(44100, 2);
    // Each push hands over one stereo frame, which makes 44,100 calls per iteration, so the cost
    // per call weighs heavily.
    for (std::size_t i = 0; i < block.size(); i += 2) m.push(std::span<const float>(block.data() + i, 2));
    benchmark::DoNotOptimize(m.finish());
  }
  // One iteration is one second of audio, so iterations per CPU second is already the wanted
  // figure.
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void fill(Shared& sh) {
  sh.sample_rate.store(48000);
  sh.playing.store(true);
  // Every cell is written, and the two sines together never exceed 0.4 in magnitude.
  for (std::size_t i = 0; i < Shared::kRingCells; ++i)
    sh.ring[i].store(float(0.3 * std::sin(0.05 * double(i)) + 0.1 * std::sin(0.9 * double(i))));
  sh.ring_pos.store(123456);
}

void spectrum(benchmark::State& state) {
  Shared sh;
  fill(sh);
  // The analyzer is built once and kept across iterations, so its construction is not timed.
  Analyzer a;
  for (auto _ : state) benchmark::DoNotOptimize(a.levels(sh));
}

void waveform(benchmark::State& state) {
  Shared sh;
  fill(sh);
  for (auto _ : state) benchmark::DoNotOptimize(quelp::audio::waveform(sh));
}

// The initialiser runs before main and reads kInputs, which must therefore stay defined above it
// in this file.
const bool registered = [] {
  for (const auto& in : kInputs)
    benchmark::RegisterBenchmark((std::string("scan/") + in.label).c_str(), scan, in)
        ->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("meter/one_second_stereo_44k", meter)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("audio_spectrum", spectrum)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("audio_waveform", waveform)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
