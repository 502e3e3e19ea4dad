// Opus decode throughput: our decoder through the whole pipeline (demux, libopus,
// channel order, gain and trims, interleaved f32, fold to stereo) against
// `ffmpeg -c:a libopus -i X -f null -` and FFmpeg's own decoder on the same
// ten-minute files, in one run.
#include "bench_support.hpp"

namespace {

using quelp::bench::Input;

const Input kInputs[] = {
    {"stereo_ogg", "ten.opus", {"-c:a", "libopus", "-b:a", "128k"}},
    {"stereo_webm", "ten.webm", {"-c:a", "libopus", "-b:a", "128k"}},
    {"surround_ogg", "ten51.opus", {"-af", "pan=5.1|c0=c0|c1=c1|c2=0.5*c0+0.5*c1|c3=0.2*c0|c4=c0|c5=c1", "-c:a",
                                    "libopus", "-b:a", "256k"}},
};

void ours(benchmark::State& state, const Input& in) { quelp::bench::decode_ours(state, in, 48000); }

void ffmpeg(benchmark::State& state, const Input& in, bool libopus) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
  if (libopus) args.insert(args.end(), {"-c:a", "libopus"});
  args.insert(args.end(), {"-i", path, "-f", "null", "-"});
  quelp::bench::tool_run(state, args);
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
