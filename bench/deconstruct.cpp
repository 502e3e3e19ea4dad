// Stem separation: the mixer with 8 stems at 48 kHz stereo (goal: under 2% of one
// core, i.e. a block of 1024 frames mixed in under 0.43 ms), and the hand-off
// decode of a ten-minute file against `ffmpeg -i X -f f32le -` in the same run
// (goal: at least 0.8 times ffmpeg's speed; also against ffmpeg writing a file, as
// the hand-off must).
#include "bench_support.hpp"

#include "deconstruct/deconstruct.hpp"
#include "deconstruct/mixer.hpp"

#include <unistd.h>

#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace quelp;

namespace {

constexpr std::size_t kBlock = 1024;

void mixer_8_stems(benchmark::State& state) {
  auto dir = fs::temp_directory_path() / "quelp-bench" / "stems";
  fs::create_directories(dir);
  constexpr std::uint64_t frames = 48000 * 60;
  std::vector<deconstruct::mixer::StemDef> defs;
  std::vector<fs::path> paths;
  std::mt19937 rng(1);
  for (int i = 0; i < 8; ++i) {
    auto p = dir / ("stem-" + std::to_string(i) + ".pcm");
    if (!fs::exists(p) || fs::file_size(p) != frames * 4) {
      std::vector<std::int16_t> s(frames * 2);
      for (auto& v : s) v = static_cast<std::int16_t>(rng() % 4000) - 2000;
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    }
    defs.push_back({"s" + std::to_string(i), "other", std::nullopt, std::nullopt});
    paths.push_back(p);
  }
  auto mix = *deconstruct::mixer::StemMix::open(defs, paths, frames);
  mix->controls()[3]->level = 0.5f;
  std::vector<float> block(kBlock * 2);
  std::uint64_t pos = 0;
  for (auto _ : state) {
    mix->process(pos, 2, block);
    benchmark::DoNotOptimize(block.data());
    pos += kBlock;
    if (pos + kBlock > frames) pos = 0;
  }
  // Share of one core at real time: time per block over the block's duration.
  state.counters["core_share"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlock / 48000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const quelp::bench::Input kInputs[] = {
    {"flac", "ten.flac", {"-c:a", "flac"}},
    {"mp3", "ten.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
};

void hand_off_ours(benchmark::State& state, const quelp::bench::Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  auto cache = fs::temp_directory_path() / "quelp-bench" / "handoff";
  std::atomic<bool> cancelled{false};
  for (auto _ : state) {
    auto r = deconstruct::decode_for_plugin(path, cache, cancelled);
    if (auto* h = std::get_if<deconstruct::HandOff>(&r)) fs::remove(h->path);
    else state.SkipWithError("decode failed");
  }
}

void hand_off_ffmpeg(benchmark::State& state, const quelp::bench::Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  quelp::bench::tool_run(state, {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-"});
}

// The same with its standard output in a file beside ours, so both pay for the
// page cache the hand-off file needs.
void hand_off_ffmpeg_to_file(benchmark::State& state, const quelp::bench::Input& in) {
  const std::string path = quelp::bench::input(in.file, in.codec);
  auto out = fs::temp_directory_path() / "quelp-bench" / "handoff" / "ffmpeg.f32";
  fs::create_directories(out.parent_path());
  const char* argv[] = {"ffmpeg", "-nostdin", "-v", "error", "-i", path.c_str(), "-f", "f32le", "-", nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return state.SkipWithError("ffmpeg failed");
    int status = 0;
    waitpid(pid, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    fs::remove(out);
  }
}

const bool registered = [] {
  benchmark::RegisterBenchmark("deconstruct/mixer/8_stems_1024_frames", mixer_8_stems)->Unit(benchmark::kMicrosecond);
  for (const auto& in : kInputs) {
    const std::string label = in.label;
    benchmark::RegisterBenchmark(("deconstruct/hand_off/ours/" + label).c_str(), hand_off_ours, in)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark(("deconstruct/hand_off/ffmpeg/" + label).c_str(), hand_off_ffmpeg, in)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
    benchmark::RegisterBenchmark(("deconstruct/hand_off/ffmpeg_to_file/" + label).c_str(), hand_off_ffmpeg_to_file, in)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
