// The engine through the real ALSA path: a `file` device records what reached it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/engine.hpp"
#include "audio/output.hpp"
#include "audio/shared.hpp"
#include "support.hpp"

namespace quelp::audio {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

struct Bench {
  explicit Bench(const std::string& device_config = "") {
    ::unsetenv("QUELP_OUTPUT_RATE");
    test::use_alsa_config(dir, device_config.empty() ? test::file_device_config(out()) : device_config);
    auto e = Engine::create();
    if (!e) std::abort();
    engine = std::move(*e);
  }
  std::string out() const { return dir.file("out.raw"); }
  // A track with a constant offset, so its first sample is not 0.
  std::string make_track(const std::string& name, double seconds, int rate = 44100) {
    const std::string src = "aevalsrc=exprs='0.5+0.25*sin(2*PI*440*t)|-0.3+0.2*sin(2*PI*550*t)':s=" +
                            std::to_string(rate) + ":d=" + std::to_string(seconds);
    EXPECT_TRUE(test::ffmpeg_make(src, {"-c:a", "flac", "-sample_fmt", "s16"}, dir.file(name)));
    return dir.file(name);
  }
  TempDir dir;
  std::shared_ptr<Engine> engine;
};

// The recorded samples between the first and the last non-zero frame.
std::vector<float> audible(const std::vector<float>& raw, std::size_t ch) {
  std::size_t first = raw.size(), last = 0;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (raw[i] != 0.0f) {
      first = std::min(first, i);
      last = i;
    }
  if (first >= raw.size()) return {};
  first -= first % ch;
  last += ch - 1 - last % ch;
  return std::vector<float>(raw.begin() + std::ptrdiff_t(first), raw.begin() + std::ptrdiff_t(last + 1));
}

TEST(Engine, PlaysAFileBitExactAtRealTime) {
  Bench b;
  const std::string track = b.make_track("three.flac", 3);
  auto info = b.engine->load(track);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->total_frames, 132300u);
  EXPECT_TRUE(b.engine->snapshot().transparent);
  ASSERT_TRUE(b.engine->play());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::pair<double, double>> polls;  // elapsed, position
  ASSERT_TRUE(test::wait_for(
      [&] {
        auto s = b.engine->snapshot();
        polls.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), s.position);
        return s.finished;
      },
      6s));
  auto s = b.engine->snapshot();
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.underruns, 0u);
  for (auto [elapsed, position] : polls)
    if (elapsed > 0.3 && elapsed < 2.7) {
      EXPECT_NEAR(position, elapsed, 0.3) << "at " << elapsed;
    }
  EXPECT_GT(polls.back().first, 2.8);  // paced, not written at once
  b.engine.reset();                    // closes the stream

  auto recorded = audible(test::read_f32(b.out()), 2);
  auto ref = test::reference_decode(track, b.dir.file("ref.raw"));
  ASSERT_EQ(recorded.size(), ref.size());
  EXPECT_EQ(std::memcmp(recorded.data(), ref.data(), ref.size() * sizeof(float)), 0);
}

TEST(Engine, ConvertsToTheRequestedOutputRate) {
  Bench b;
  const std::string track = b.make_track("one.flac", 1);
  ::setenv("QUELP_OUTPUT_RATE", "+48000", 1);
  auto info = b.engine->load(track);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->sample_rate, 44100u);
  auto s = b.engine->snapshot();
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.source_rate, 44100u);
  EXPECT_FALSE(s.transparent);
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 4s));
  b.engine.reset();
  auto recorded = audible(test::read_f32(b.out()), 2);
  // The whole second, its end included.
  EXPECT_NEAR(double(recorded.size() / 2), 48000.0, 30.0);
  // The same waveform at the new rate (the converter's delay is compensated).
  double worst = 0;
  for (std::size_t i = 1000; i + 1000 < recorded.size() / 2; i += 13)
    worst = std::max(worst, std::fabs(recorded[i * 2] - (0.5 + 0.25 * std::sin(2 * M_PI * 440 * double(i) / 48000))));
  EXPECT_LT(worst, 0.01);
}

TEST(Engine, PauseSeekResumeAndStop) {
  Bench b;
  auto info = b.engine->load(b.make_track("two.flac", 2));
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(b.engine->play());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(b.engine->pause());
  std::this_thread::sleep_for(100ms);
  const double paused_at = b.engine->snapshot().position;
  EXPECT_GT(paused_at, 0.15);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.engine->snapshot().position, paused_at);
  EXPECT_FALSE(b.engine->snapshot().playing);

  ASSERT_TRUE(b.engine->seek(1.5));
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position == 1.5; }, 1s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.engine->snapshot().position, 1.5);  // still paused

  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 2s));
  EXPECT_FALSE(b.engine->snapshot().playing);
  // Play at the end: finished is cleared, then set again by the next callback.
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 1s));

  ASSERT_TRUE(b.engine->stop());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position == 0.0; }, 1s));
  EXPECT_FALSE(b.engine->snapshot().playing);
  EXPECT_FALSE(b.engine->snapshot().finished);
  // Negative seeks go to 0, seeks past the end to the last frame.
  ASSERT_TRUE(b.engine->seek(-3));
  ASSERT_TRUE(b.engine->seek(99));
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position == 2.0; }, 1s));
}

// A track shorter than the ring is decoded to its end at once; seeking back must
// play on from the new position, not end the track.
TEST(Engine, SeekAfterTheDecoderReachedTheEndKeepsPlaying) {
  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("short.flac", 1.5)));
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->shared().eof.load(); }, 2s));
  std::this_thread::sleep_for(800ms);
  for (double to : {0.5, 1.2, 0.2}) {
    ASSERT_TRUE(b.engine->seek(to));
    std::this_thread::sleep_for(150ms);
    auto s = b.engine->snapshot();
    EXPECT_TRUE(s.playing) << to;
    EXPECT_FALSE(s.finished) << to;
    EXPECT_GT(s.position, to) << to;
  }
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 2s));
  EXPECT_EQ(b.engine->snapshot().underruns, 0u);
}

TEST(Engine, NoDeviceAtAll) {
  Bench b("pcm.!default { type hw card 99 }\n");
  TempDir d;
  const std::string src = "aevalsrc=exprs='0.5':s=8000:d=0.2";
  ASSERT_TRUE(test::ffmpeg_make(src, {"-c:a", "flac"}, d.file("a.flac")));
  auto r = b.engine->load(d.file("a.flac"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "brak domyślnego urządzenia wyjściowego");
}

TEST(Engine, CommandsBeforeAnyLoadAndAfterAFailedOne) {
  Bench b;
  auto s = b.engine->snapshot();
  EXPECT_EQ(s.position, 0.0);
  EXPECT_EQ(s.duration, 0.0);
  EXPECT_EQ(s.volume, 1.0f);
  EXPECT_EQ(s.balance, 0.5f);
  EXPECT_EQ(s.sample_rate, 0u);
  EXPECT_FALSE(s.transparent);
  for (auto st : {b.engine->play(), b.engine->pause(), b.engine->stop(), b.engine->seek(3)}) EXPECT_TRUE(st);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(b.engine->snapshot().playing);

  ASSERT_TRUE(b.engine->load(b.make_track("ok.flac", 1)));
  auto bad = b.engine->load(b.dir.file("missing.flac"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "nie mogę otworzyć " + b.dir.file("missing.flac") + ": No such file or directory");
  ASSERT_TRUE(b.engine->play());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(b.engine->snapshot().playing);  // the old track was closed first
}

TEST(Engine, VolumeBalanceAndTransparency) {
  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("t.flac", 0.5)));
  EXPECT_TRUE(b.engine->snapshot().transparent);
  b.engine->set_volume(0.99f);
  EXPECT_FALSE(b.engine->snapshot().transparent);
  b.engine->set_volume(1.7f);
  EXPECT_EQ(b.engine->snapshot().volume, 1.0f);
  EXPECT_TRUE(b.engine->snapshot().transparent);
  b.engine->set_volume(-0.2f);
  EXPECT_EQ(b.engine->snapshot().volume, 0.0f);
  b.engine->set_volume(1.0f);
  b.engine->set_balance(0.2f);
  EXPECT_FALSE(b.engine->snapshot().transparent);
  b.engine->set_balance(0.5f);
  const std::vector<float> g = {3.0f};
  b.engine->set_eq(g, {}, {}, 0.0f);
  EXPECT_TRUE(b.engine->snapshot().transparent);  // off
  b.engine->set_eq_on(true);
  EXPECT_FALSE(b.engine->snapshot().transparent);
  b.engine->set_level_match(false);
  EXPECT_EQ(b.engine->shared().gain.load(), 1.0f);
}

// The default device changes under a playing track: it moves there and plays on.
TEST(Engine, FollowsAChangeOfTheDefaultDevice) {
  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("long.flac", 4)));
  ASSERT_TRUE(b.engine->play());
  std::this_thread::sleep_for(700ms);
  test::use_alsa_config(b.dir, "pcm.!default { type null }\n", "moved.conf");  // another device
  std::this_thread::sleep_for(1200ms);  // the check runs after 500 ms without commands
  struct stat before {};
  ::stat(b.out().c_str(), &before);
  std::this_thread::sleep_for(700ms);
  struct stat after {};
  ::stat(b.out().c_str(), &after);
  EXPECT_EQ(before.st_size, after.st_size) << "the old device still receives audio";
  auto s = b.engine->snapshot();
  EXPECT_TRUE(s.playing);
  EXPECT_GT(s.position, 1.8);
}

// The stream reports its device lost while no default device opens; when one opens
// again under the same name, playback moves to it.
TEST(Engine, ReopensADeviceThatComesBackUnderTheSameName) {
  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("long.flac", 6)));
  ASSERT_TRUE(b.engine->play());
  std::this_thread::sleep_for(600ms);
  test::use_alsa_config(b.dir, "pcm.!default { type hw card 99 }\n", "none.conf");  // opens nothing
  output::on_stream_error(b.engine->shared(), {device::ErrorKind::DeviceGone, "no such device"});
  std::this_thread::sleep_for(1200ms);  // at least one check found no device
  const std::string back = b.dir.file("back.raw");
  test::use_alsa_config(b.dir, test::file_device_config(back), "back.conf");  // the same name, a new file
  const bool reopened = test::wait_for(
      [&] {
        struct stat st {};
        return ::stat(back.c_str(), &st) == 0 && st.st_size > 0;
      },
      5000ms);
  EXPECT_TRUE(reopened) << "the device that came back was never opened";
  EXPECT_TRUE(b.engine->snapshot().playing);
}

// A device whose writes fail with an I/O error that recovery cannot mend (a file
// device on /dev/full) is given up and opened again, as one that vanished: once
// the default device works, playback goes on there.
TEST(Engine, ReopensADeviceAfterAWriteErrorItCannotRecoverFrom) {
  Bench b("pcm.!default { type file slave.pcm \"null\" file \"/dev/full\" format \"raw\" }\n");
  ASSERT_TRUE(b.engine->load(b.make_track("long.flac", 6)));
  ASSERT_TRUE(b.engine->play());
  std::this_thread::sleep_for(600ms);  // the first writes failed
  const std::string good = b.dir.file("good.raw");
  test::use_alsa_config(b.dir, test::file_device_config(good), "good.conf");  // the same name
  const bool reopened = test::wait_for(
      [&] {
        struct stat st {};
        return ::stat(good.c_str(), &st) == 0 && st.st_size > 0;
      },
      5000ms);
  EXPECT_TRUE(reopened) << "playback stayed on the broken stream";
  const double at = b.engine->snapshot().position;
  std::this_thread::sleep_for(400ms);
  EXPECT_GT(b.engine->snapshot().position, at) << "the clock does not move";
  EXPECT_TRUE(b.engine->snapshot().playing);
}

}  // namespace
}  // namespace quelp::audio
