// Decode throughput of our pipeline (open, packets, decode, interleaved f32, fold)
// against `ffmpeg -i X -f null -` on the same ten-minute files, in one run.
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
    {"flac", "ten.flac", {"-c:a", "flac"}},
    {"mp3", "ten.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
    {"vorbis", "ten.ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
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
  state.counters["x_realtime"] = benchmark::Counter(double(frames) / 44100, benchmark::Counter::kIsIterationInvariantRate);
}

void ffmpeg(benchmark::State& state, const Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  for (auto _ : state) {
    double s = quelp::bench::seconds_of({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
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
    benchmark::RegisterBenchmark((std::string("decode/ours/") + in.label).c_str(), ours, in)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("decode/ffmpeg/") + in.label).c_str(), ffmpeg, in)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
