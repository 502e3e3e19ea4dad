// Opus decode throughput: our decoder through the whole pipeline (demux, libopus,
// channel order, gain and trims, interleaved f32, fold to stereo) against
// `ffmpeg -c:a libopus -i X -f null -` and FFmpeg's own decoder on the same
// ten-minute files, in one run.
#include <benchmark/benchmark.h>

#include "audio/decode.hpp"
#include "bench_support.hpp"

namespace {

struct Input {
  const char* label;
  const char* file;
  std::vector<std::string> codec;
};
const Input kInputs[] = {
    {"stereo_ogg", "ten.opus", {"-c:a", "libopus", "-b:a", "128k"}},
    {"stereo_webm", "ten.webm", {"-c:a", "libopus", "-b:a", "128k"}},
    {"surround_ogg", "ten51.opus", {"-af", "pan=5.1|c0=c0|c1=c1|c2=0.5*c0+0.5*c1|c3=0.2*c0|c4=c0|c5=c1", "-c:a",
                                    "libopus", "-b:a", "256k"}},
};

void ours(benchmark::State& state, const Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  std::size_t frames = 0;
  for (auto _ : state) {
    auto t = quelp::audio::decode::open(path);
    if (!t) {
      state.SkipWithError(t.error().c_str());
      return;
    }
    quelp::audio::decode::SampleBuffer buf;
    std::string detail;
    frames = 0;
    while (t->read_packet()) {
      if (t->packet_track() != t->track_id()) continue;
      if (t->decode(buf, detail) != quelp::audio::decode::DecodeStatus::Ok) continue;
      auto s = t->samples(buf);
      benchmark::DoNotOptimize(s.data());
      frames += s.size() / t->info().channels;
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(double(frames) / 48000, benchmark::Counter::kIsIterationInvariantRate);
}

void ffmpeg(benchmark::State& state, const Input& in, bool libopus) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
  if (libopus) args.insert(args.end(), {"-c:a", "libopus"});
  args.insert(args.end(), {"-i", path, "-f", "null", "-"});
  for (auto _ : state) {
    double s = quelp::bench::seconds_of(args);
    if (s < 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    state.SetIterationTime(s);
  }
  state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}

const bool registered = [] {
  for (const auto& in : kInputs) {
    benchmark::RegisterBenchmark((std::string("opus/ours/") + in.label).c_str(), ours, in)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("opus/ffmpeg_libopus/") + in.label).c_str(), ffmpeg, in, true)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
    benchmark::RegisterBenchmark((std::string("opus/ffmpeg_native/") + in.label).c_str(), ffmpeg, in, false)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
