// Shared by the benchmarks: generated ten-minute inputs (cached in the system's
// temporary folder), wall-clock and CPU timing of the reference tools, a whole-file
// decode through our pipeline, the side-by-side comparison of our CPU time with
// a tool's, and a private home with a local fake server for the network ones.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/decode.hpp"

namespace quelp::bench {

// Runs `args` with standard output and error to /dev/null; `usage` receives the
// child's resource use. False when it cannot start or does not exit with 0.
inline bool run(const std::vector<std::string>& args, rusage* usage = nullptr) {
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
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (usage) *usage = ru;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

// The CPU time (user + system, all its threads) of one run of `args`; -1 on failure.
inline double cpu_seconds_of(const std::vector<std::string>& args) {
  rusage ru{};
  if (!run(args, &ru)) return -1;
  return seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
}

// This process's CPU time so far, all threads.
inline double own_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double seconds_of(const std::vector<std::string>& args) {
  auto t0 = std::chrono::steady_clock::now();
  if (!run(args)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A stereo 44.1 kHz file of music-like content in the given format, ten minutes
// long unless `seconds` says otherwise (a shorter file needs a name of its own).
inline std::string input(const std::string& name, const std::vector<std::string>& codec, int seconds = 600) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "quelp-bench";
  fs::create_directories(dir);
  fs::path out = dir / name;
  if (!fs::exists(out)) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "aevalsrc=exprs='0.3*sin(2*PI*(220+40*sin(t))*t)+0.05*random(0)|0.3*sin(2*PI*(330+"
                                     "30*sin(1.3*t))*t)+0.05*random(1)':s=44100:d=" + std::to_string(seconds)};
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

// The one-second twin of a ten-minute input: the same format and options, for
// timing a tool's start-up.
inline std::string tiny_input(const Input& in) { return input(std::string("tiny-") + in.file, in.codec, 1); }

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

// A reference tool for `compare`: the command on the ten-minute input, and a
// command whose CPU time is taken off it: the same on the one-second twin (the
// start-up), or the same run without the step we compare (start-up and I/O).
struct Reference {
  std::string label;
  std::vector<std::string> full;
  std::vector<std::string> base;
};

struct Comparison {
  std::string name;
  double ours = 0;
  struct Ref {
    std::string label;
    double net = 0, base = 0;
  };
  std::vector<Ref> refs;
};

inline std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> all;
  return all;
}

// Per iteration, our work (`ours`) and then each reference, so that a load on the
// machine hits both alike. Every figure is CPU time, the best of the iterations;
// a reference's is its run on the ten-minute input less its base run. The time
// column is ours; the counters give each reference and the ratio (reference over
// ours: above 1 means we spend less).
inline void compare(benchmark::State& state, const std::string& name, const std::function<bool()>& ours, const std::vector<Reference>& refs,
                    double media_seconds) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double best_ours = kNone;
  std::vector<double> best_full(refs.size(), kNone), best_base(refs.size(), kNone);
  for (auto _ : state) {
    const double t0 = own_cpu_seconds();
    if (!ours()) return state.SkipWithError("our side failed");
    const double mine = own_cpu_seconds() - t0;
    best_ours = std::min(best_ours, mine);
    state.SetIterationTime(mine);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const double full = cpu_seconds_of(refs[i].full);
      const double base = cpu_seconds_of(refs[i].base);
      if (full < 0 || base < 0) return state.SkipWithError((refs[i].label + ": " + refs[i].full.front() + " failed").c_str());
      best_full[i] = std::min(best_full[i], full);
      best_base[i] = std::min(best_base[i], base);
    }
  }
  Comparison c{name, best_ours, {}};
  state.counters["ours_s"] = best_ours;
  state.counters["x_realtime"] = media_seconds / best_ours;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const double net = std::max(best_full[i] - best_base[i], 0.0);
    state.counters[refs[i].label + "_s"] = net;
    state.counters[refs[i].label + "_base_s"] = best_base[i];
    state.counters[refs[i].label + "_ratio"] = net / best_ours;
    c.refs.push_back({refs[i].label, net, best_base[i]});
  }
  comparisons().push_back(std::move(c));
}

// The comparisons of the run, one line per reference, in plain figures.
inline void print_comparisons() {
  if (comparisons().empty()) return;
  std::printf("\n%-36s %10s %-16s %10s %10s %7s\n", "benchmark", "ours (s)", "reference", "ref (s)", "base (s)", "ratio");
  for (const auto& c : comparisons())
    for (const auto& r : c.refs)
      std::printf("%-36s %10.3f %-16s %10.3f %10.3f %7.2f\n", c.name.c_str(), c.ours, r.label.c_str(), r.net, r.base,
                  r.net / c.ours);
  std::printf("CPU seconds, best of the iterations; ref = its full run less its base run; ratio = ref / ours.\n");
}

// What one timed step answers: the seconds it took, or why it failed.
using Timed = std::expected<double, std::string>;

// Per iteration, the seconds `step` answers as the iteration's time; its error ends the run.
template <class Step>
void manual_iterations(benchmark::State& state, Step&& step) {
  for (auto _ : state) {
    Timed s = step();
    if (!s) return state.SkipWithError(s.error().c_str());
    state.SetIterationTime(*s);
  }
}

// Per iteration, the wall-clock time of `step`, which answers why it failed or nothing.
template <class Step>
void wall_iterations(benchmark::State& state, Step&& step) {
  manual_iterations(state, [&]() -> Timed {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> failed = step();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed) return std::unexpected(std::move(*failed));
    return secs;
  });
}

// A fresh folder in the temporary one, made this process's XDG data, config and cache
// homes, so that a benchmark touches nothing of the user's.
inline std::filesystem::path private_homes(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) std::abort();
  const std::filesystem::path dir = templ;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  return dir;
}

// Starts one of the project's fake servers (`tools/<script>` with `args`) and answers
// the first line it prints, where it says its port and such. At exit the server is
// stopped and `dir` removed. Once per process; aborts when the server cannot start.
inline nlohmann::json start_fake_server(const std::string& script, const std::vector<std::string>& args,
                                        const std::filesystem::path& dir) {
  static pid_t server = 0;
  static const std::filesystem::path* folder = nullptr;  // never freed: it outlives the exit handler
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> words = {"python3", std::string(QUELP_SOURCE_DIR) + "/tools/" + script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&server, "python3", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);  // the read end stays open: a later line must not kill the server
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  folder = new std::filesystem::path(dir);
  std::atexit([] {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  });
  return nlohmann::json::parse(line);
}

// BENCHMARK_MAIN, then the comparisons.
inline int main_with_comparisons(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_comparisons();
  return 0;
}

}  // namespace quelp::bench
