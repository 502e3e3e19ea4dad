// The output callback's cost per frame at 48 kHz stereo, with the equaliser off
// and on, and on quiet input after loud audio (where filter memory decays into
// denormal numbers). "core_pct" is the share of one core the callback needs.
#include <benchmark/benchmark.h>

#include <random>

#include "audio/output.hpp"
#include "audio/shared.hpp"

namespace {

using namespace quelp::audio;

enum class Mode { Bypass, VolumeOnly, Equaliser, EqualiserAfterLoud };

// Setup and warm-up come before the timed loop; each iteration then pushes one block of 1024
// frames and asks for one block back, so the ring is fed at the rate it is asked for.
void callback(benchmark::State& state, Mode mode) {
  constexpr std::size_t kFrames = 1024;  // one callback
  auto shared = std::make_shared<Shared>();
  shared->sample_rate = 48000;
  shared->playing = true;
  auto [producer, consumer] = ring::make(48000 * 2 * 2);
  output::CallbackState st(consumer, shared, 2, false);
  // The equaliser modes get this volume as well, so their figures include the cost of applying it.
  if (mode != Mode::Bypass) shared->volume.store(0.8f);
  if (mode == Mode::Equaliser || mode == Mode::EqualiserAfterLoud) {
    std::vector<float> gains = {6, 4, -3, 2, 5, -6, 3, 8, -4, 2};
    shared->eq.retune(48000);
    shared->eq.set_parameters(gains, {}, {}, -3.0f);
    shared->eq.set_on(true);
  }
  std::mt19937 g(7);
  std::uniform_real_distribution<float> d(-0.9f, 0.9f);
  std::vector<float> loud(kFrames * 2), quiet(kFrames * 2, 0.0f), out(kFrames * 2);
  for (auto& x : loud) x = d(g);
  // Fifty blocks are 51,200 frames, a little over one second of loud audio, run through the
  // equaliser untimed so that its filters hold a signal when the silence starts.
  if (mode == Mode::EqualiserAfterLoud) {
    for (int i = 0; i < 50; ++i) {
      producer.push(loud);
      output::fill(std::span<float>(out), st);
    }
  }
  const std::vector<float>& feed = mode == Mode::EqualiserAfterLoud ? quiet : loud;
  for (auto _ : state) {
    // The push is timed along with the callback, so every figure includes it.
    producer.push(feed);
    output::fill(std::span<float>(out), st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * kFrames));
  // Rate and invert together give CPU seconds per frame: a million frames in 0.01 s comes to 10
  // ns.
  state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations() * kFrames),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The extra division by 100 turns the inverted rate into a percentage: 4,800,000 frames are 100
  // s of audio, stored as 1, and 0.5 s of CPU gives 0.5.
  state.counters["core_pct_at_48k"] = benchmark::Counter(double(state.iterations() * kFrames) / 48000.0 / 100.0,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(callback, bypass, Mode::Bypass);
BENCHMARK_CAPTURE(callback, volume_balance, Mode::VolumeOnly);
BENCHMARK_CAPTURE(callback, equaliser, Mode::Equaliser);
BENCHMARK_CAPTURE(callback, equaliser_silence_after_loud, Mode::EqualiserAfterLoud);

}  // namespace

BENCHMARK_MAIN();
