// A long run of loads, seeks and equaliser changes from several threads on ALSA's
// null device. It runs only when QUELP_SOAK_SECONDS is set (tools/tsan_soak.sh);
// otherwise it is skipped at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "audio/engine.hpp"
#include "audio/hook.hpp"
#include "audio/shared.hpp"
#include "support.hpp"

namespace quelp::audio {
namespace {

using namespace std::chrono_literals;

struct Gain : hook::TrackHook {
  std::string describe() const override { return "gain"; }
  void process(std::uint64_t, std::size_t, std::span<float> s) override {
    for (auto& x : s) x *= 0.5f;
  }
  std::optional<std::chrono::nanoseconds> max_lead() const override { return 250ms; }
};

TEST(Soak, LoadsSeeksAndEqualiserChangesFromSeveralThreads) {
  const char* env = std::getenv("QUELP_SOAK_SECONDS");
  if (!env) GTEST_SKIP() << "set QUELP_SOAK_SECONDS to run the soak";
  const auto length = std::chrono::seconds(std::max(1, std::atoi(env)));

  test::TempDir dir;
  test::use_alsa_config(dir, "pcm.!default { type null }\n");
  ::setenv("QUELP_OUTPUT_RATE", "48000", 1);  // the 44.1 kHz tracks go through the converter
  std::vector<std::string> tracks;
  const std::pair<const char*, std::vector<std::string>> kinds[] = {
      {"a.flac", {"-c:a", "flac"}}, {"b.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}}, {"c.ogg", {"-c:a", "libvorbis"}}};
  for (const auto& [name, opts] : kinds) {
    ASSERT_TRUE(test::ffmpeg_make("aevalsrc=exprs='0.3*sin(2*PI*440*t)|0.3*sin(2*PI*220*t)':s=44100:d=6", opts,
                                  dir.file(name)));
    tracks.push_back(dir.file(name));
  }
  auto created = Engine::create();
  ASSERT_TRUE(created);
  auto engine = *created;

  std::atomic<bool> stop{false};
  std::atomic<int> loads{0}, seeks{0}, eq_changes{0};
  std::atomic<std::uint64_t> worst_underruns{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // loads and plays
    std::mt19937 g(1);
    while (!stop) {
      auto r = engine->load(tracks[g() % tracks.size()]);
      EXPECT_TRUE(r) << (r ? "" : r.error());
      EXPECT_TRUE(engine->play());
      ++loads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500 + g() % 1500));
    }
  });
  threads.emplace_back([&] {  // seeks, pauses and resumes
    std::mt19937 g(2);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + g() % 250));
      EXPECT_TRUE(engine->seek(double(g() % 5500) / 1000.0));
      if (g() % 7 == 0) {
        EXPECT_TRUE(engine->pause());
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(engine->play());
      }
      ++seeks;
    }
  });
  threads.emplace_back([&] {  // the equaliser, volume, balance and the hook
    std::mt19937 g(3);
    std::uniform_real_distribution<float> db(-12, 12);
    auto hook = std::make_shared<Gain>();
    while (!stop) {
      std::vector<float> gains(10);
      for (auto& x : gains) x = db(g);
      engine->set_eq(gains, {}, {}, db(g) / 4);
      engine->set_eq_on(g() % 4 != 0);
      engine->set_volume(float(g() % 100) / 100.0f);
      engine->set_balance(float(g() % 100) / 100.0f);
      if (g() % 20 == 0) engine->set_hook(g() % 2 ? hook : nullptr);
      ++eq_changes;
      std::this_thread::sleep_for(30ms);
    }
  });
  threads.emplace_back([&] {  // the pages' polling
    while (!stop) {
      auto s = engine->snapshot();
      (void)engine->eq();
      worst_underruns = std::max<std::uint64_t>(worst_underruns, s.underruns);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
  engine.reset();
  EXPECT_GT(loads.load(), 0);
  EXPECT_GT(seeks.load(), 0);
  // Underruns tell how busy the machine was, not whether the threads race: a count,
  // never a verdict (the sanitizer's reports are).
  std::printf("soak: %d loads, %d seeks, %d equaliser changes, at most %llu underruns\n", loads.load(), seeks.load(),
              eq_changes.load(), static_cast<unsigned long long>(worst_underruns.load()));
}

}  // namespace
}  // namespace quelp::audio
