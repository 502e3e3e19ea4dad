// Decode cost of our pipeline (open, packets, decode, interleaved f32, fold) against
// `ffmpeg -threads 1 -i X -f null -` on the same ten-minute files, in one run: CPU
// time on both sides, the tool's start-up (the same command on a one-second twin
// of the file) taken off its figure.
#include "bench_support.hpp"

namespace {

using quelp::bench::Input;

const Input kInputs[] = {
    {"flac", "ten.flac", {"-c:a", "flac"}},
    {"mp3", "ten.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
    {"vorbis", "ten.ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
};

std::vector<std::string> ffmpeg_decode(const std::string& path) {
  return {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"};
}

void compare(benchmark::State& state, const Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  const std::string tiny = quelp::bench::tiny_input(in);
  auto ours = [&] {
    return quelp::bench::decode_all(path, [](std::span<const float> s) { benchmark::DoNotOptimize(s.data()); })
        .has_value();
  };
  quelp::bench::compare(state, std::string("decode/") + in.label, ours,
                        {{"ffmpeg", ffmpeg_decode(path), ffmpeg_decode(tiny)}}, 600);
}

const bool registered = [] {
  for (const auto& in : kInputs)
    benchmark::RegisterBenchmark((std::string("decode/") + in.label).c_str(), compare, in)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return quelp::bench::main_with_comparisons(argc, argv); }
