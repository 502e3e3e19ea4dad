// Decode throughput of our pipeline (open, packets, decode, interleaved f32, fold)
// against `ffmpeg -i X -f null -` on the same ten-minute files, in one run.
#include "bench_support.hpp"

namespace {

using quelp::bench::Input;

const Input kInputs[] = {
    {"flac", "ten.flac", {"-c:a", "flac"}},
    {"mp3", "ten.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
    {"vorbis", "ten.ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
};

void ours(benchmark::State& state, const Input& in) { quelp::bench::decode_ours(state, in, 44100); }

void ffmpeg(benchmark::State& state, const Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  quelp::bench::tool_run(state, {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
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
