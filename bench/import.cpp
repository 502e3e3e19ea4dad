// Adding a folder of 10,000 small generated audio files, against a bare loop that
// only opens and probes each of the same files with the decoding layer.
//
// The folder holds two sub-folders of 5,000 files (one request collects at most
// 5,000), added one request after the other as the playlist window would send
// them: walk, probe, tag read, append in batches of 25 and a "playlist:changed"
// with the whole queue after each batch. The time runs from the first request to
// the last batch of the second folder. The event payloads are serialised once per
// event by the shell (no windows here, so nothing is handed to a page); the bytes
// counter is their total size, measured in one more round outside the timing. A
// third loop probes and reads the tags of each file, the least an added file costs.
// The scan reads ahead on several threads, so the process's CPU time of the
// import is given too (counter cpu_ms), to set against the single-threaded loops:
// after each import round the probe-and-tag loop runs once more in the same
// process (outside the timing, so other load on the machine hits both alike) and
// its CPU time is ref_cpu_ms; cpu_ratio is cpu_ms over ref_cpu_ms.
#include "playlist/import.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/engine.hpp"
#include "bench_support.hpp"
#include "library/library.hpp"
#include "playlist/playlist.hpp"
#include "quelp_shared/json.hpp"
#include "shell/app.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"
#include "tags/tags.hpp"

using namespace quelp;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 10'000;

shell::App& bench_app() {
  static shell::App* app = [] {
    auto root = fs::temp_directory_path() / "quelp-bench-XXXXXX";
    std::string templ = root.string();
    if (!::mkdtemp(templ.data())) std::abort();
    ::setenv("XDG_CONFIG_HOME", (fs::path(templ) / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (fs::path(templ) / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (fs::path(templ) / "cache").c_str(), 1);
    static std::string dir = templ;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    auto* a = new shell::App(shell::App::Options{});
    a->manage(std::make_shared<playlist::Playlist>());
    a->manage(std::make_shared<state::Settings>());
    a->manage(std::make_shared<library::Library>());
    a->state<library::Library>().restore({}, std::nullopt, {});
    state::STATE_RESTORED = true;  // saves write, as in a started program
    return a;
  }();
  return *app;
}

// Half a second of tagged MP3 (about 4 KB), copied 10,000 times with distinct
// names; kept in the system's temporary folder between runs.
const fs::path& folder() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "quelp-bench" / "import-10k";
    if (fs::exists(d / "done")) return d;
    fs::create_directories(d / "a");
    fs::create_directories(d / "b");
    fs::path seed = d / "seed.mp3";
    if (!quelp::bench::run({"ffmpeg",
                            "-nostdin",
                            "-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=440:duration=0.5:sample_rate=44100",
                            "-ac",
                            "2",
                            "-c:a",
                            "libmp3lame",
                            "-b:a",
                            "64k",
                            "-metadata",
                            "artist=Wykonawca",
                            "-metadata",
                            "title=Utwór",
                            seed.string()}))
      std::abort();
    for (int i = 0; i < kFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/%02d utwór %05d.mp3", i < kFiles / 2 ? "a" : "b", (i / 100) % 50, i);
      fs::copy_file(seed, d / name, fs::copy_options::overwrite_existing);
    }
    fs::remove(seed);
    std::ofstream(d / "done") << "ok";
    return d;
  }();
  return dir;
}

std::vector<std::string> all_files() {
  std::vector<std::string> files;
  playlist::collect((folder() / "a").string(), files, playlist::kFolderDepth);
  std::vector<std::string> more;
  playlist::collect((folder() / "b").string(), more, playlist::kFolderDepth);
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void wait_for_scans() {
  while (playlist::scans_running() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Lets the delayed save of the previous round finish outside the measurement.
void settle_saves() {
  while (state::save_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  state::wait_for_saves();
}

// Both halves into an empty queue, one request after the other; answers how many
// entries arrived and, in `seconds`, how long that took.
std::size_t add_both_halves(shell::App& app, double* seconds = nullptr, double* cpu_seconds = nullptr) {
  app.state<playlist::Playlist>().restore({}, std::nullopt);
  settle_saves();
  const double cpu0 = process_cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  for (const char* half : {"a", "b"}) {
    playlist::add_paths(app, {(folder() / half).string()});
    wait_for_scans();
  }
  if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpu_seconds) *cpu_seconds = process_cpu_seconds() - cpu0;
  return app.state<playlist::Playlist>().view().entries.size();
}

// What every added file costs at least: the probe and the tag read for its title.
void probe_and_tags(const std::vector<std::string>& files) {
  for (const auto& f : files)
    if (auto info = audio::probe(f)) benchmark::DoNotOptimize(tags::label(tags::read(f), f));
}

void BM_AddFolder(benchmark::State& st) {
  auto& app = bench_app();
  folder();
  std::atomic<std::uint64_t> events{0};
  auto counter = app.listen_text("playlist:changed", [&](std::string_view) { ++events; });
  const auto files = all_files();
  std::size_t imported = 0;
  double cpu_total = 0, ref_cpu_total = 0;
  for (auto _ : st) {
    events = 0;
    double seconds = 0, cpu = 0;
    imported = add_both_halves(app, &seconds, &cpu);
    cpu_total += cpu;
    st.SetIterationTime(seconds);
    settle_saves();
    const double ref0 = process_cpu_seconds();
    probe_and_tags(files);
    ref_cpu_total += process_cpu_seconds() - ref0;
  }
  app.unlisten(counter);

  // The bytes sent, from one more round outside the measurement.
  std::atomic<std::uint64_t> bytes{0};
  auto sizer = app.listen_text("playlist:changed", [&](std::string_view payload) { bytes += payload.size(); });
  add_both_halves(app);
  app.unlisten(sizer);
  settle_saves();
  st.counters["files"] = static_cast<double>(imported);
  st.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(imported), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["cpu_ms"] = 1e3 * cpu_total / static_cast<double>(st.iterations());
  st.counters["ref_cpu_ms"] = 1e3 * ref_cpu_total / static_cast<double>(st.iterations());
  st.counters["cpu_ratio"] = ref_cpu_total > 0 ? cpu_total / ref_cpu_total : 0.0;
  st.counters["changed_events"] = static_cast<double>(events.load());
  st.counters["changed_MB"] = static_cast<double>(bytes.load()) / 1e6;
}
BENCHMARK(BM_AddFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_BareProbeLoop(benchmark::State& st) {
  folder();
  auto files = all_files();
  std::size_t ok = 0;
  for (auto _ : st) {
    ok = 0;
    for (const auto& f : files) ok += audio::probe(f).has_value();
  }
  st.counters["files"] = static_cast<double>(ok);
  st.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareProbeLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProbeAndTagsLoop(benchmark::State& st) {
  folder();
  auto files = all_files();
  for (auto _ : st) probe_and_tags(files);
  st.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProbeAndTagsLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The announcing alone: 10,000 entries shaped like the folder's appended to an
// empty queue 25 at a time, each append a "playlist:changed" with the whole queue.
void BM_AnnounceBatches(benchmark::State& st) {
  auto& app = bench_app();
  std::vector<playlist::Entry> entries;
  for (int i = 0; i < kFiles; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/tmp/quelp-bench/import-10k/%s/%02d utwór %05d.mp3", i < kFiles / 2 ? "a" : "b",
                  (i / 100) % 50, i);
    entries.push_back({name, "Wykonawca - Utwór", 0.5, playlist::Source::Local});
  }
  std::uint64_t bytes = 0;
  auto sizer = app.listen_text("playlist:changed", [&](std::string_view payload) { bytes += payload.size(); });
  auto& queue = app.state<playlist::Playlist>();
  for (auto _ : st) {
    queue.restore({}, std::nullopt);
    bytes = 0;
    for (std::size_t from = 0; from < entries.size(); from += playlist::kBatch) {
      const auto to = std::min(entries.size(), from + playlist::kBatch);
      queue.change(app, [&](playlist::Inner& in) {
        in.entries.insert(in.entries.end(), entries.begin() + from, entries.begin() + to);
      });
    }
  }
  app.unlisten(sizer);
  st.counters["changed_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_AnnounceBatches)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
