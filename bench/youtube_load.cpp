// Loading a 500-video YouTube playlist from the local fake provider (10 pages of
// items, 10 duration requests) against `curl` fetching the same 20 addresses in
// the same run. Goal: at most 1.3 times curl's time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_support.hpp"
#include "playlist/playlist.hpp"
#include "state/settings.hpp"
#include "youtube/youtube.hpp"

namespace fs = std::filesystem;
using namespace quelp;

namespace {

struct Setup {
  fs::path dir;
  std::string host;
  shell::App* app = nullptr;
  std::string token;
  std::vector<std::string> urls;  // the 20 Data API addresses of one load
};

std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup;
    s->dir = bench::private_homes("quelp-bench-youtube");
    fs::create_directories(s->dir / "fake");
    std::ofstream(s->dir / "fake" / "script.json") << R"({"items": 500, "expires_in": 3599})";
    auto info = bench::start_fake_server("fake_youtube.py", {"serve", (s->dir / "fake").string()}, s->dir);
    s->host = "http://127.0.0.1:" + std::to_string(info["port"].get<int>());
    for (const char* k : {"QUELP_TEST_YT_TOKEN_HOST", "QUELP_TEST_YT_API_HOST", "QUELP_TEST_YT_VIDEO_HOST"})
      ::setenv(k, s->host.c_str(), 1);
    ::setenv("QUELP_TEST_YT_CLIENT_ID", "test-client", 1);
    s->app = new shell::App(shell::App::Options{});
    s->app->manage(std::make_shared<playlist::Playlist>());
    s->app->manage(std::make_shared<state::Settings>());
    auto yt = std::make_shared<youtube::Youtube>();
    yt->stored.with([](youtube::Stored& st) { st.refresh_token = "rt-bench"; });
    s->app->manage(yt);
    // One token for the whole run, then one load to learn its addresses.
    auto token = yt->access_token(*s->app);
    if (!token) std::abort();
    s->token = *token;
    fs::remove(s->dir / "fake" / "requests.log");
    auto tracks = youtube::fetch_tracks(*s->app, "PLbenchmark");
    if (!tracks || tracks->size() != 500) std::abort();
    for (auto& l : lines(s->dir / "fake" / "requests.log"))
      if (l.starts_with("GET ")) s->urls.push_back(s->host + l.substr(4));
    if (s->urls.size() != 20) std::abort();
    return s;
  }();
  return *s;
}

void BM_Load500Videos(benchmark::State& st) {
  auto& s = setup();
  bench::wall_iterations(st, [&]() -> std::optional<std::string> {
    auto tracks = youtube::fetch_tracks(*s.app, "PLbenchmark");
    if (!tracks || tracks->size() != 500) return "the load failed";
    return std::nullopt;
  });
}
BENCHMARK(BM_Load500Videos)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The reference: one curl run over the same 20 addresses with the same header.
void BM_Curl20Addresses(benchmark::State& st) {
  auto& s = setup();
  std::vector<std::string> args = {"curl", "-s", "-f", "-H", "Authorization: Bearer " + s.token};
  for (auto& u : s.urls) args.insert(args.end(), {"-o", "/dev/null", u});
  bench::manual_iterations(st, [&]() -> bench::Timed {
    double secs = bench::seconds_of(args);
    if (secs < 0) return std::unexpected("curl failed");
    return secs;
  });
}
BENCHMARK(BM_Curl20Addresses)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
