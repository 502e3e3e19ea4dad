// Shared by the benchmarks: generated ten-minute inputs (cached in the system's
// temporary folder), wall-clock timing of the reference tools, and a whole-file
// decode through our pipeline.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio/decode.hpp"

namespace quelp::bench {

inline bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline double seconds_of(const std::vector<std::string>& args) {
  auto t0 = std::chrono::steady_clock::now();
  if (!run(args)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A ten-minute stereo 44.1 kHz file of music-like content in the given format.
inline std::string input(const std::string& name, const std::vector<std::string>& codec) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "quelp-bench";
  fs::create_directories(dir);
  fs::path out = dir / name;
  if (!fs::exists(out)) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "aevalsrc=exprs='0.3*sin(2*PI*(220+40*sin(t))*t)+0.05*random(0)|0.3*sin(2*PI*(330+"
                                     "30*sin(1.3*t))*t)+0.05*random(1)':s=44100:d=600"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out.string() + ".part");
    const auto ext = fs::path(name).extension().string().substr(1);
    args.insert(args.end() - 1, {"-f", ext == "ogg" ? "ogg" : ext});
    if (!run(args)) return {};
    fs::rename(out.string() + ".part", out);
  }
  return out.string();
}

// One generated input: the benchmark's name for it, its file and the encoder's options.
struct Input {
  const char* label;
  const char* file;
  std::vector<std::string> codec;
};

// Decodes the selected track of `path` to its end, handing each packet's
// interleaved samples to `each`; answers the frames decoded.
template <class Each>
std::expected<std::size_t, std::string> decode_all(const std::string& path, Each&& each) {
  auto t = audio::decode::open(path);
  if (!t) return std::unexpected(t.error());
  audio::decode::SampleBuffer buf;
  std::string detail;
  std::size_t frames = 0;
  while (t->read_packet()) {
    if (t->packet_track() != t->track_id()) continue;
    if (t->decode(buf, detail) != audio::decode::DecodeStatus::Ok) continue;
    std::span<const float> s = t->samples(buf);
    each(s);
    frames += s.size() / t->info().channels;
  }
  return frames;
}

// Our whole decode of `in` per iteration, as a multiple of real time at `rate`.
inline void decode_ours(benchmark::State& state, const Input& in, double rate) {
  const std::string path = input(in.file, in.codec);
  std::size_t frames = 0;
  for (auto _ : state) {
    auto n = decode_all(path, [](std::span<const float> s) { benchmark::DoNotOptimize(s.data()); });
    if (!n) return state.SkipWithError(n.error().c_str());
    frames = *n;
  }
  state.counters["x_realtime"] =
      benchmark::Counter(double(frames) / rate, benchmark::Counter::kIsIterationInvariantRate);
}

// The reference tool run per iteration on a ten-minute input, timed by the wall clock.
inline void tool_run(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    double s = seconds_of(args);
    if (s < 0) return state.SkipWithError((args.front() + " failed").c_str());
    state.SetIterationTime(s);
  }
  state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace quelp::bench
