// The silence and loudness scan: the survey of a file, the cache, and its effect
// on playback through the real ALSA path (a file device records the output).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/engine.hpp"
#include "audio/loudness.hpp"
#include "audio/scan.hpp"
#include "audio/shared.hpp"
#include "support.hpp"

namespace quelp::audio {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr std::uint32_t kRate = 44100;

struct Bench {
  Bench() {
    ::unsetenv("QUELP_OUTPUT_RATE");
    test::use_alsa_config(dir, test::file_device_config(out()));
    auto e = Engine::create();
    if (!e) std::abort();
    engine = std::move(*e);
  }
  std::string out() const { return dir.file("out.raw"); }
  Shared& sh() { return engine->shared(); }
  TempDir dir;
  std::shared_ptr<Engine> engine;
};

// `loud` seconds of two tones, then `quiet` seconds of digital silence.
std::string tones_then_silence(const TempDir& dir, const std::string& name, double loud, double quiet,
                               double amplitude = 0.3) {
  const std::string a = std::to_string(amplitude), t = std::to_string(loud);
  const std::string src = "aevalsrc=exprs='if(lt(t," + t + ")," + a + "*sin(2*PI*440*t),0)|if(lt(t," + t + ")," + a +
                          "*sin(2*PI*660*t),0)':s=" + std::to_string(kRate) + ":d=" + std::to_string(loud + quiet);
  EXPECT_TRUE(test::ffmpeg_make(src, {"-c:a", "flac", "-sample_fmt", "s16"}, dir.file(name)));
  return dir.file(name);
}

// A stereo 1 kHz tone at `dbfs` (peak) for `seconds`.
std::string tone(const TempDir& dir, const std::string& name, double dbfs, double seconds) {
  const std::string a = std::to_string(std::pow(10.0, dbfs / 20.0));
  const std::string src = "aevalsrc=exprs='" + a + "*sin(2*PI*1000*t)|" + a + "*sin(2*PI*1000*t)':s=48000:d=" +
                          std::to_string(seconds);
  EXPECT_TRUE(test::ffmpeg_make(src, {"-c:a", "pcm_f32le"}, dir.file(name)));
  return dir.file(name);
}

// The tail the scan must find: 0.75 s after the last frame with a sample of 0.001 or more.
std::uint64_t expected_tail(double loud_seconds) {
  std::uint64_t last = 0;
  for (std::uint64_t i = 0; i < std::uint64_t(loud_seconds * kRate); ++i) {
    const double t = double(i) / kRate;
    const double l = std::round(0.3 * std::sin(2 * M_PI * 440 * t) * 32767) / 32768;
    const double r = std::round(0.3 * std::sin(2 * M_PI * 660 * t) * 32767) / 32768;
    if (std::fabs(l) >= 0.001 || std::fabs(r) >= 0.001) last = i;
  }
  return last + kRate * 3 / 4;
}

TEST(Survey, FindsTheTailAndTheLoudness) {
  TempDir dir;
  Shared sh;
  sh.generation.store(7);
  const std::string path = tones_then_silence(dir, "a.flac", 3, 5);
  auto s = decode::survey(path, sh, 7);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->tail);
  EXPECT_NEAR(double(*s->tail), double(expected_tail(3)), 2.0);
  ASSERT_TRUE(s->loudness);
  EXPECT_NEAR(s->loudness->peak, 0.3, 1e-3);

  // Loud to the very end: the tail is capped at the track's length.
  const std::string full = tones_then_silence(dir, "full.flac", 2, 0);
  auto f = decode::survey(full, sh, 7);
  ASSERT_TRUE(f && f->tail);
  EXPECT_EQ(*f->tail, 2u * kRate);

  // Nothing loud: no tail; too short for a gating window: no loudness.
  const std::string hush = tones_then_silence(dir, "hush.flac", 0, 2);
  auto h = decode::survey(hush, sh, 7);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->tail);
  EXPECT_FALSE(h->loudness);
  auto short_one = decode::survey(tones_then_silence(dir, "short.flac", 0.3, 0), sh, 7);
  ASSERT_TRUE(short_one);
  EXPECT_TRUE(short_one->tail);
  EXPECT_FALSE(short_one->loudness);

  // A file that cannot be opened: an empty result, not an abandoned pass.
  auto missing = decode::survey(dir.file("missing.flac"), sh, 7);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->tail);
  EXPECT_FALSE(missing->loudness);
  // A newer load: abandoned.
  EXPECT_FALSE(decode::survey(path, sh, 6));
}

TEST(Scan, AnOldLoadNeitherAppliesNorCaches) {
  TempDir dir;
  const std::string path = tones_then_silence(dir, "old.flac", 2, 2);
  Shared sh;
  sh.level_match.store(true);
  sh.gain.store(1.0f);
  sh.generation.store(5);
  scan::run(path, sh, 4);
  EXPECT_EQ(sh.tail_start.load(), 0u);
  EXPECT_EQ(sh.gain.load(), 1.0f);
  EXPECT_FALSE(scan::cached(path));

  scan::run(path, sh, 5);
  EXPECT_NEAR(double(sh.tail_start.load()), double(expected_tail(2)), 2.0);
  EXPECT_NE(sh.gain.load(), 1.0f);
  auto k = scan::cached(path);
  ASSERT_TRUE(k && k->tail && k->gain);
  EXPECT_EQ(*k->tail, sh.tail_start.load());

  // A cached result for a load that is no longer current changes nothing; with
  // level matching off the tail still applies but the gain does not.
  Shared other;
  other.generation.store(2);
  other.gain.store(1.0f);
  scan::apply(other, *k, 1);
  EXPECT_EQ(other.tail_start.load(), 0u);
  scan::apply(other, *k, 2);
  EXPECT_EQ(other.tail_start.load(), *k->tail);
  EXPECT_EQ(other.gain.load(), 1.0f);

  // Unreadable files are remembered as having neither.
  scan::run(dir.file("gone.flac"), sh, 5);
  auto gone = scan::cached(dir.file("gone.flac"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->tail);
  EXPECT_FALSE(gone->gain);
}

TEST(SilenceSkipping, EndsAtTheSilentTailOnlyWhenOn) {
  Bench b;
  const std::string path = tones_then_silence(b.dir, "tail.flac", 3, 8);
  const std::uint64_t tail = expected_tail(3);

  b.engine->set_skip_silence(true);
  ASSERT_TRUE(b.engine->load(path));
  ASSERT_TRUE(test::wait_for([&] { return b.sh().tail_start.load() != 0; }, 3s));
  EXPECT_NEAR(double(b.sh().tail_start.load()), double(tail), 2.0);
  ASSERT_TRUE(b.engine->seek(2.0));
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 4s));
  // The decoder stops at the first packet at or beyond the tail (FLAC packets
  // hold 4096 frames here), long before the end of the file.
  const double at = b.engine->snapshot().position;
  EXPECT_GE(at, double(tail) / kRate - 0.01);
  EXPECT_LE(at, double(tail + 4096) / kRate + 0.01);

  // Off: the same file (its tail known from the cache) plays to its end.
  b.engine->set_skip_silence(false);
  b.engine->set_level_match(true);
  ASSERT_TRUE(b.engine->load(path));
  EXPECT_EQ(b.sh().tail_start.load(), scan::cached(path)->tail.value());
  ASSERT_TRUE(b.engine->seek(9.5));
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 4s));
  EXPECT_NEAR(b.engine->snapshot().position, 11.0, 0.01);
}

// The recorded output of one track played to its end, measured by our own meter
// (the first half second, where the gain settles, left out). Frames of exact silence
// are what an underrun writes on a busy machine, never part of the tone: left out too.
double output_loudness(Bench& b, const std::string& path, float expected_gain) {
  std::error_code ec;
  std::filesystem::remove(b.out(), ec);
  auto info = b.engine->load(path);
  EXPECT_TRUE(info) << (info ? "" : info.error());
  EXPECT_TRUE(test::wait_for([&] { return b.sh().gain.load() != 1.0f; }, 30s));
  EXPECT_NEAR(b.sh().gain.load(), expected_gain, expected_gain * 0.01);
  EXPECT_FALSE(b.engine->snapshot().transparent);
  EXPECT_TRUE(b.engine->play());
  EXPECT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 30s));
  const auto raw = test::read_f32(b.out());
  loudness::Meter m(48000, 2);
  for (std::size_t i = 48000; i + 2 <= raw.size(); i += 2)
    if (raw[i] != 0.0f || raw[i + 1] != 0.0f) m.push(std::span<const float>(raw.data() + i, 2));
  auto r = m.finish();
  EXPECT_TRUE(r);
  return r ? r->lufs : 0.0;
}

TEST(LevelMatching, BringsAQuietAndALoudTrackToTheTarget) {
  Bench b;
  b.engine->set_level_match(true);
  const std::string quiet = tone(b.dir, "quiet.wav", -30, 1.5), loud = tone(b.dir, "loud.wav", -6, 1.5);
  EXPECT_NEAR(output_loudness(b, quiet, 3.9810717f), -18.0, 0.3);  // 10^(12/20)
  EXPECT_NEAR(output_loudness(b, loud, 0.2511886f), -18.0, 0.3);   // 10^(-12/20)

  // Loading a known file again applies its gain before the load answers.
  ASSERT_TRUE(b.engine->load(quiet));
  EXPECT_NEAR(b.sh().gain.load(), 3.9810717f, 0.04f);
  // Switching level matching off goes back to 1 at once.
  b.engine->set_level_match(false);
  EXPECT_EQ(b.sh().gain.load(), 1.0f);
  ASSERT_TRUE(b.engine->load(loud));
  EXPECT_EQ(b.sh().gain.load(), 1.0f);  // known, but not matched while off
}

// Ten minutes (its scan takes a good half second), made once into the build folder.
std::string long_track() {
  const std::string dir = std::string(QUELP_BINARY_DIR) + "/test-fixtures/scan";
  const std::string path = dir + "/ten-minutes.flac";
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(dir);
    const std::string part = path + "." + std::to_string(::getpid()) + ".flac";
    EXPECT_TRUE(test::ffmpeg_make("sine=frequency=440:sample_rate=44100:duration=600", {"-ac", "2", "-c:a", "flac"}, part));
    std::filesystem::rename(part, path);
  }
  return path;
}

TEST(LevelMatching, AChangeOfTrackDuringAScanLeavesTheNewTracksValuesAlone) {
  Bench b;
  b.engine->set_level_match(true);
  b.engine->set_skip_silence(true);
  // A long first track, so that its scan is still running when the second loads.
  const std::string first = long_track();
  const std::string second = tones_then_silence(b.dir, "short.flac", 2, 1);
  const std::uint64_t second_tail = expected_tail(2);
  ASSERT_TRUE(b.engine->load(first));
  ASSERT_TRUE(b.engine->load(second));
  // From the second load on, the tail is 0 (not yet known) or the second track's.
  bool only_ours = true;
  const auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end) {
    const std::uint64_t t = b.sh().tail_start.load();
    if (t != 0 && std::llabs(std::int64_t(t) - std::int64_t(second_tail)) > 2) only_ours = false;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(only_ours);
  EXPECT_NEAR(double(b.sh().tail_start.load()), double(second_tail), 2.0);
  auto k = scan::cached(second);
  ASSERT_TRUE(k && k->gain);
  EXPECT_EQ(b.sh().gain.load(), *k->gain);
  // The first scan stopped without a result.
  EXPECT_FALSE(scan::cached(first));
}

}  // namespace
}  // namespace quelp::audio
