// Saving state.json with a large queue and library, and broadcasting a large queue.
//
// The save runs the whole path: keeping the previous file's small keys (20,000
// entries, the queue and a library list, are in it; the first save reads it, the
// later ones find it as the save before left it and read nothing), gathering the
// queue and the library from their modules, serialising, writing the .tmp, fsync
// and rename. The raw dump is the
// floor a save cannot go below: serialising the same record and writing it the
// same way, with no previous file read and nothing gathered.
// The broadcast builds the "playlist:changed" payload and serialises it once, then
// hands the same text to three windows as the shell does (one string copy each).
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "library/library.hpp"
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
    a->manage(std::make_shared<library::Library>());
    // As after a start-up that restored its state, or no save would write.
    state::STATE_RESTORED = true;
    return a;
  }();
  return *app;
}

// The queue holds 10,000 entries, the library a list of 10,000 more (active: the
// queue is not copied into it), and the file already holds both, as after an
// earlier save.
state::Persisted prepare_save(shell::App& app) {
  app.state<playlist::Playlist>().restore(make_entries(10'000, "kolejka"), 42);
  state::Persisted previous;
  previous.entries = make_entries(10'000, "kolejka");
  previous.current = 42;
  library::Node list{1, "default", make_entries(10'000, "zbior"), {}};
  previous.library.push_back(std::move(list));
  previous.active = std::nullopt;
  app.state<library::Library>().restore(previous.library, previous.active, {});
  auto path = *state::file(app);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << state::to_text(previous);
  return previous;
}

void BM_Save(benchmark::State& st) {
  auto& app = bench_app();
  prepare_save(app);
  for (auto _ : st) state::save(app);
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(*state::file(app)));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same record serialised and written through the same atomic
// write, with nothing read or gathered.
void BM_RawDump(benchmark::State& st) {
  auto& app = bench_app();
  auto record = prepare_save(app);
  auto path = *state::file(app);
  for (auto _ : st) {
    auto text = state::to_text(record);
    if (!state::write_atomically(path, text, false)) st.SkipWithError("write failed");
  }
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_RawDump)->Unit(benchmark::kMillisecond)->UseRealTime();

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
      case 3: benchmark::DoNotOptimize(state::read_file(path, state::Lists::Skip)); break;  // as a save reads
      case 4: benchmark::DoNotOptimize(state::gather(app, record)); break;
    }
  }
  const char* labels[] = {"read+parse", "serialise", "write+fsync+rename", "read, lists skipped", "gather"};
  st.SetLabel(labels[part]);
}
BENCHMARK(BM_SaveParts)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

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
