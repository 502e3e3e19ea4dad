// Our converter (libsoxr in 1024-frame chunks) against the sox tool on the same
// ten-minute 44.1 kHz stereo input, converted to 48 kHz, in one run.
#include <benchmark/benchmark.h>

#include "audio/decode.hpp"
#include "bench_support.hpp"
#include "quelp_shared/resample.hpp"

namespace {

std::vector<float> load(const std::string& path) {
  std::vector<float> all;
  auto t = quelp::audio::decode::open(path);
  if (!t) return all;
  quelp::audio::decode::SampleBuffer buf;
  std::string detail;
  while (t->read_packet())
    if (t->decode(buf, detail) == quelp::audio::decode::DecodeStatus::Ok) {
      auto s = t->samples(buf);
      all.insert(all.end(), s.begin(), s.end());
    }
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
  for (auto _ : state) {
    double s = quelp::bench::seconds_of({"sox", path, "-t", "f32", "/dev/null", "rate", "-h", "48000"});
    if (s < 0) {
      state.SkipWithError("sox failed");
      return;
    }
    state.SetIterationTime(s);
  }
  state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(ours)->Name("resample/ours/44100_to_48000")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(sox)->Name("resample/sox/44100_to_48000")->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
