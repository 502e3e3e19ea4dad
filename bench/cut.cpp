// Cutting all of a ten-minute FLAC and MP3 into a clip (frames copied, nothing
// decoded) against `ffmpeg -i X -c copy` of the same file, in one run.
#include <filesystem>

#include "bench_support.hpp"
#include "cut/cut.hpp"

namespace {

using quelp::bench::Input;

const Input kInputs[] = {
    {"flac", "ten.flac", {"-c:a", "flac"}},
    {"mp3", "ten.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
};

// The source sits in a folder of its own so the clips land there and are removed.
std::string source_copy(const Input& in) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "quelp-bench" / "cut";
  fs::create_directories(dir);
  const fs::path to = dir / in.file;
  if (!fs::exists(to)) fs::copy_file(quelp::bench::input(in.file, in.codec), to);
  return to.string();
}

void ours(benchmark::State& state, const Input& in) {
  const std::string path = source_copy(in);
  for (auto _ : state) {
    auto clip = quelp::cut::cut(path, 0, 601);
    if (!clip) return state.SkipWithError(clip.error().c_str());
    state.PauseTiming();
    std::filesystem::remove(*clip);
    state.ResumeTiming();
  }
}

void ffmpeg(benchmark::State& state, const Input& in) {
  const std::string path = source_copy(in);
  const std::string out = path + ".copy." + in.label;
  quelp::bench::tool_run(state, {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:a", "-c", "copy",
                                 "-f", in.label, out});
  std::filesystem::remove(out);
}

const bool registered = [] {
  for (const auto& in : kInputs) {
    benchmark::RegisterBenchmark((std::string("cut/ours/") + in.label).c_str(), ours, in)
        ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("cut/ffmpeg-copy/") + in.label).c_str(), ffmpeg, in)
        ->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
