// Saving state.json with a large queue and library, and broadcasting a large queue.
//
// The save runs the whole path: reading and parsing the previous file (20,000
// entries: the queue and a library list), gathering, serialising, writing the
// .tmp, fsync and rename. The library's 10,000 entries come from the previous file
// (no library module in this build), so they are parsed and written on every save.
// The broadcast builds the "playlist:changed" payload and serialises it once, then
// hands the same text to three windows as the shell does (one string copy each).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "playlist/playlist.hpp"
#include "quelp_shared/json.hpp"
#include "shell/app.hpp"
#include "state/persisted.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"

using namespace quelp;

namespace {

std::vector<playlist::Entry> make_entries(std::size_t n, const char* prefix) {
  std::vector<playlist::Entry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({std::string("/home/user/Muzyka/") + prefix + "/Album " + std::to_string(i / 12) + "/" +
                       std::to_string(i % 12 + 1) + " – Utwór numer " + std::to_string(i) + ".flac",
                   "Wykonawca " + std::to_string(i / 40) + " – Utwór numer " + std::to_string(i),
                   180.0 + static_cast<double>(i % 300) + 0.25, playlist::Source::Local});
  return out;
}

shell::App& bench_app() {
  static shell::App* app = [] {
    auto root = std::filesystem::temp_directory_path() / "quelp-bench-XXXXXX";
    std::string templ = root.string();
    if (!::mkdtemp(templ.data())) std::abort();
    ::setenv("XDG_CONFIG_HOME", (std::filesystem::path(templ) / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (std::filesystem::path(templ) / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (std::filesystem::path(templ) / "cache").c_str(), 1);
    static std::string dir = templ;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    auto* a = new shell::App(shell::App::Options{});
    a->manage(std::make_shared<playlist::Playlist>());
    a->manage(std::make_shared<state::Settings>());
    // As after a start-up that restored its state, or no save would write.
    state::STATE_RESTORED = true;
    return a;
  }();
  return *app;
}

// The queue holds 10,000 entries and the file already holds them plus a library
// list of 10,000 more, as after an earlier save.
void prepare_save(shell::App& app) {
  app.state<playlist::Playlist>().restore(make_entries(10'000, "kolejka"), 42);
  state::Persisted previous;
  previous.entries = make_entries(10'000, "kolejka");
  previous.current = 42;
  library::Node list{1, "default", make_entries(10'000, "zbior"), {}};
  previous.library.push_back(std::move(list));
  previous.active = 1;
  auto path = *state::file(app);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << state::to_text(previous);
}

void BM_Save(benchmark::State& st) {
  auto& app = bench_app();
  prepare_save(app);
  for (auto _ : st) state::save(app);
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(*state::file(app)));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveParts(benchmark::State& st) {
  auto& app = bench_app();
  prepare_save(app);
  auto path = *state::file(app);
  const int part = static_cast<int>(st.range(0));
  state::Persisted record = state::load_file(path);
  std::string text = state::to_text(record);
  for (auto _ : st) {
    switch (part) {
      case 0: benchmark::DoNotOptimize(state::load_file(path)); break;  // read + parse
      case 1: benchmark::DoNotOptimize(state::to_text(record)); break;  // serialise
      case 2: benchmark::DoNotOptimize(state::write_atomically(path, text, false)); break;  // write + fsync + rename
    }
  }
  st.SetLabel(part == 0 ? "read+parse" : part == 1 ? "serialise" : "write+fsync+rename");
}
BENCHMARK(BM_SaveParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One "playlist:changed" of 10,000 entries to `windows` windows. With `once` the
// payload is serialised once and the text handed to each window (as the shell
// does); otherwise it is serialised again for every window.
void BM_QueueBroadcast(benchmark::State& st) {
  const bool once = st.range(0) != 0;
  const int windows = 3;
  playlist::View view{make_entries(10'000, "kolejka"), 42};
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto payload = playlist::to_json(view);
    std::string text;
    for (int w = 0; w < windows; ++w) {
      if (!once || w == 0) text = std::string("playlist:changed\n") + json::dump(payload);
      GVariant* v = g_variant_ref_sink(g_variant_new_string(text.c_str()));  // the per-window hand-off
      benchmark::DoNotOptimize(v);
      g_variant_unref(v);
    }
    bytes = text.size();
  }
  st.counters["payload_bytes"] = static_cast<double>(bytes);
  st.SetLabel(once ? "serialised once" : "serialised per window");
}
BENCHMARK(BM_QueueBroadcast)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
