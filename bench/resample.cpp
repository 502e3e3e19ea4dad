// Our converter (libsoxr in 1024-frame chunks) against the sox tool on the same
// ten-minute 44.1 kHz stereo input, converted to 48 kHz, in one run.
#include <benchmark/benchmark.h>

#include "audio/decode.hpp"
#include "bench_support.hpp"
#include "quelp_shared/resample.hpp"

namespace {

std::vector<float> load(const std::string& path) {
  std::vector<float> all;
  (void)quelp::bench::decode_all(path, [&](std::span<const float> s) { all.insert(all.end(), s.begin(), s.end()); });
  return all;
}

void ours(benchmark::State& state) {
  static const std::string path = quelp::bench::input("ten.wav", {"-c:a", "pcm_f32le"});
  static const std::vector<float> input = load(path);
  std::vector<float> out;
  out.reserve(input.size() * 48000 / 44100 + 8192);
  for (auto _ : state) {
    auto r = quelp::Resample::create(44100, 48000, 2);
    out.clear();
    constexpr std::size_t kBlock = 4608 * 2;  // a decoder's block
    for (std::size_t at = 0; at < input.size(); at += kBlock)
      (void)r->push(std::span<const float>(input.data() + at, std::min(kBlock, input.size() - at)), out);
    (void)r->flush(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(double(input.size() / 2) / 44100, benchmark::Counter::kIsIterationInvariantRate);
}

void sox(benchmark::State& state) {
  static const std::string path = quelp::bench::input("ten.wav", {"-c:a", "pcm_f32le"});
  quelp::bench::tool_run(state, {"sox", path, "-t", "f32", "/dev/null", "rate", "-h", "48000"});
}

BENCHMARK(ours)->Name("resample/ours/44100_to_48000")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(sox)->Name("resample/sox/44100_to_48000")->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
