// Opening a large file of zeros (an unfinished, preallocated download): the time
// and the peak memory of one open, each in a fresh child process, and whether the
// file was refused. The files are sparse, so they cost no disk.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/decode.hpp"

namespace {

namespace fs = std::filesystem;

std::string zero_file(const std::string& name, std::uintmax_t bytes) {
  const fs::path dir = fs::temp_directory_path() / "quelp-bench";
  fs::create_directories(dir);
  const fs::path path = dir / name;
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, bytes);
  return path.string();
}

// One open in a child: answers the wall time; `rss_mib` gets the child's peak
// resident size and `refused` whether the open failed.
double open_in_child(const std::string& path, double& rss_mib, bool& refused) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto t = quelp::audio::decode::open(path);
    ::_exit(t ? 0 : 3);
  }
  int status = 0;
  struct rusage use {};
  ::wait4(pid, &status, 0, &use);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rss_mib = double(use.ru_maxrss) / 1024.0;
  refused = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return seconds;
}

void zeros(benchmark::State& state, const std::string& ext) {
  const std::string path = zero_file("zeros-1g." + ext, std::uintmax_t(1) << 30);
  double rss = 0, worst_rss = 0;
  bool refused = false;
  for (auto _ : state) {
    state.SetIterationTime(open_in_child(path, rss, refused));
    worst_rss = std::max(worst_rss, rss);
  }
  state.counters["peak_rss_MiB"] = worst_rss;
  state.counters["refused"] = refused ? 1 : 0;
  fs::remove(path);
}

const bool registered = [] {
  for (const char* ext : {"mp3", "flac", "wav", "ogg", "m4a", "mka"})
    benchmark::RegisterBenchmark((std::string("zero_open/1GiB.") + ext).c_str(), zeros, std::string(ext))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseManualTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
