// Opus decode cost: our decoder through the whole pipeline (demux, libopus, channel
// order, gain and trims, interleaved f32, fold to stereo) against
// `ffmpeg -threads 1 [-c:a libopus] -i X -f null -` (libopus, and FFmpeg's own
// decoder) on the same ten-minute files, in one run: CPU time on both sides, the
// tool's start-up (the same command on a one-second twin of the file) taken off
// its figure.
#include "bench_support.hpp"

namespace {

using quelp::bench::Input;

const Input kInputs[] = {
    {"stereo_ogg", "ten.opus", {"-c:a", "libopus", "-b:a", "128k"}},
    {"stereo_webm", "ten.webm", {"-c:a", "libopus", "-b:a", "128k"}},
    {"surround_ogg", "ten51.opus", {"-af", "pan=5.1|c0=c0|c1=c1|c2=0.5*c0+0.5*c1|c3=0.2*c0|c4=c0|c5=c1", "-c:a",
                                    "libopus", "-b:a", "256k"}},
};

std::vector<std::string> ffmpeg_decode(const std::string& path, bool libopus) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1"};
  if (libopus) args.insert(args.end(), {"-c:a", "libopus"});
  args.insert(args.end(), {"-i", path, "-f", "null", "-"});
  return args;
}

void compare(benchmark::State& state, const Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  const std::string tiny = quelp::bench::tiny_input(in);
  auto ours = [&] {
    return quelp::bench::decode_all(path, [](std::span<const float> s) { benchmark::DoNotOptimize(s.data()); })
        .has_value();
  };
  quelp::bench::compare(state, std::string("opus/") + in.label, ours,
                        {{"ffmpeg_native", ffmpeg_decode(path, false), ffmpeg_decode(tiny, false)},
                         {"ffmpeg_libopus", ffmpeg_decode(path, true), ffmpeg_decode(tiny, true)}},
                        600);
}

const bool registered = [] {
  for (const auto& in : kInputs)
    benchmark::RegisterBenchmark((std::string("opus/") + in.label).c_str(), compare, in)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return quelp::bench::main_with_comparisons(argc, argv); }
