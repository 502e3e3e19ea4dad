// Spectrum and waveform from the analysis ring, and the capture that feeds it
// through ALSA (a file device stands in for the sound server's monitor).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "audio/analysis.hpp"
#include "audio/engine.hpp"
#include "audio/shared.hpp"
#include "support.hpp"

namespace quelp::audio {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr std::size_t kBands = Analyzer::kBands;

// The ring as it is after `pos` values of x(v) were written, value v in cell v mod 4096.
template <class F>
void fill_ring(Shared& sh, std::uint64_t pos, F&& x) {
  const std::uint64_t from = pos >= Shared::kRingCells ? pos - Shared::kRingCells : 0;
  for (std::uint64_t v = from; v < pos; ++v) sh.ring[v % Shared::kRingCells].store(float(x(v)));
  sh.ring_pos.store(pos);
}

float band_edge(std::size_t band) { return 40.0f * std::pow(400.0f, float(band) / 24.0f); }

// A bin well inside `band` at `rate`, with its two neighbours inside too.
std::size_t centre_bin(std::size_t band, std::uint32_t rate) {
  const float width = float(rate) / 2048.0f;
  return std::size_t(std::lround(std::sqrt(band_edge(band) * band_edge(band + 1)) / width));
}

TEST(Spectrum, SineAtABandsCentreIsFullInThatBandOnly) {
  Analyzer a;
  for (std::uint32_t rate : {44100u, 48000u}) {
    for (std::size_t band : {9u, 14u, 20u, 23u}) {
      Shared sh;
      sh.sample_rate.store(rate);
      sh.playing.store(true);
      const std::size_t bin = centre_bin(band, rate);
      fill_ring(sh, 10007, [&](std::uint64_t v) { return std::sin(2 * std::numbers::pi * double(bin) * double(v) / 2048.0); });
      auto levels = a.levels(sh);
      for (std::size_t b = 0; b < kBands; ++b) {
        if (b == band) {
          EXPECT_NEAR(levels[b], 1.0f, 1e-3f) << rate << " band " << b;
        } else {
          EXPECT_LT(levels[b], 0.05f) << rate << " band " << b << " (sine in " << band << ")";
        }
      }
    }
  }
}

TEST(Spectrum, BandEdgesAndLevels) {
  Analyzer a;
  Shared sh;
  sh.sample_rate.store(44100);
  sh.playing.store(true);
  auto tone = [&](double bin, double amp) {
    fill_ring(sh, 5000, [&](std::uint64_t v) { return amp * std::sin(2 * std::numbers::pi * bin * double(v) / 2048.0); });
    return a.levels(sh);
  };
  // Band 0 scans bins 1 and 2 (its end bin, 3, is excluded); a Hann-windowed sine
  // on bin 4 reaches bins 3 to 5 only, so band 0 sees nothing and band 1 sees it.
  auto four = tone(4, 1.0);
  EXPECT_LT(four[0], 0.05f);
  EXPECT_NEAR(four[1], 1.0f, 1e-3f);
  auto two = tone(2, 1.0);
  EXPECT_NEAR(two[0], 1.0f, 1e-3f);
  // -40 dB maps to (78 - 40) / 66.
  auto quiet = tone(double(centre_bin(17, 44100)), 0.01);
  EXPECT_NEAR(quiet[17], 38.0f / 66.0f, 2e-3f);
  // Silence is -180 dB: 0 everywhere.
  auto silent = tone(100, 0.0);
  for (float l : silent) EXPECT_EQ(l, 0.0f);
}

TEST(Spectrum, BandsAboveTheSpectrumAndIdleAnswerZeros) {
  Analyzer a;
  std::uint32_t state = 12345;
  auto noise = [&](std::uint64_t) {
    state = state * 1664525u + 1013904223u;
    return (double(state >> 8) / double(1u << 24) - 0.5);
  };
  struct Case {
    std::uint32_t rate;
    std::size_t first_empty;
  } cases[] = {{16000, 22}, {8000, 19}};
  for (const auto& c : cases) {
    Shared sh;
    sh.sample_rate.store(c.rate);
    sh.listening.store(true);  // capture alone is enough
    fill_ring(sh, 3000, noise);
    auto levels = a.levels(sh);
    EXPECT_GT(levels[c.first_empty - 1], 0.3f) << c.rate;
    for (std::size_t b = c.first_empty; b < kBands; ++b) EXPECT_EQ(levels[b], 0.0f) << c.rate << " band " << b;
  }
  Shared idle;
  idle.sample_rate.store(44100);
  fill_ring(idle, 3000, noise);
  for (float l : a.levels(idle)) EXPECT_EQ(l, 0.0f);  // neither playing nor listening
  Shared no_rate;
  no_rate.playing.store(true);
  fill_ring(no_rate, 3000, noise);
  for (float l : a.levels(no_rate)) EXPECT_EQ(l, 0.0f);
}

TEST(Waveform, GroupsOfEightKeepTheLargestMagnitudeWithItsSign) {
  Shared sh;
  sh.playing.store(true);
  // Fewer than 1024 values ever written: cells 0..1023 are read.
  std::vector<float> v(1024, 0.0f);
  v[1] = 0.5f, v[5] = -0.5f;      // group 0: the first of equal magnitudes
  v[8] = -0.7f, v[9] = 0.5f;      // group 1
  v[20] = 1.3f;                   // group 2: clamped
  v[31] = -0.25f;                 // group 3: the last sample of its group
  v[1023] = 0.125f;               // group 127
  for (std::size_t i = 0; i < v.size(); ++i) sh.ring[i].store(v[i]);
  sh.ring_pos.store(600);
  auto w = waveform(sh);
  EXPECT_EQ(w[0], 0.5f);
  EXPECT_EQ(w[1], -0.7f);
  EXPECT_EQ(w[2], 1.0f);
  EXPECT_EQ(w[3], -0.25f);
  EXPECT_EQ(w[4], 0.0f);
  EXPECT_EQ(w[127], 0.125f);

  // A known signal well past the wrap: the newest 1024 values, oldest first.
  fill_ring(sh, 50000, [](std::uint64_t v) { return double(v % 1000) / 1000.0 - 0.4; });
  w = waveform(sh);
  for (std::size_t g = 0; g < 128; ++g) {
    float want = 0;
    for (std::uint64_t v = 50000 - 1024 + g * 8; v < 50000 - 1024 + g * 8 + 8; ++v) {
      const float x = float(double(v % 1000) / 1000.0 - 0.4);
      if (std::fabs(x) > std::fabs(want)) want = x;
    }
    EXPECT_EQ(w[g], want) << g;
  }
  sh.playing.store(false);
  for (float x : waveform(sh)) EXPECT_EQ(x, 0.0f);
}

// ---- through ALSA ----

// 16-bit stereo raw samples of a sine.
void write_sine_s16(const std::string& path, double freq, double amp, std::uint32_t rate, double seconds) {
  std::ofstream out(path, std::ios::binary);
  const std::size_t n = std::size_t(rate * seconds);
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = std::int16_t(std::lround(amp * 32767 * std::sin(2 * std::numbers::pi * freq * double(i) / rate)));
    out.write(reinterpret_cast<const char*>(&s), 2);
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
}


std::size_t loudest(const std::array<float, 24>& levels) {
  return std::size_t(std::max_element(levels.begin(), levels.end()) - levels.begin());
}

TEST(Capture, RecordsTheLoopbackSource) {
  TempDir dir;
  // Band 15's centre at 48 kHz, 40 dB below full scale.
  const double freq = double(centre_bin(15, 48000)) * 48000.0 / 2048.0;
  write_sine_s16(dir.file("in.raw"), freq, 0.01, 48000, 30);
  test::use_alsa_config(dir, "pcm.quelp_file { type file slave.pcm \"null\" file \"" + dir.file("cap.raw") +
                                 "\" infile \"" + dir.file("in.raw") + "\" format \"raw\" }\n"
                                 "pcm.quelp_loopback { type plug slave { pcm \"quelp_file\" format S16_LE rate 48000 "
                                 "channels 2 } }\n"
                                 "pcm.!default { type null }\n");
  auto e = Engine::create();
  ASSERT_TRUE(e);
  auto engine = *e;
  Shared& sh = engine->shared();
  for (float l : engine->spectrum()) EXPECT_EQ(l, 0.0f);

  ASSERT_TRUE(engine->listen());
  EXPECT_TRUE(sh.listening.load());
  EXPECT_EQ(sh.sample_rate.load(), 48000u);
  ASSERT_TRUE(engine->listen());  // already running: nothing new
  EXPECT_EQ(sh.capture.load(), 1u);
  ASSERT_TRUE(test::wait_for([&] { return sh.ring_pos.load() >= 8192; }, 2s));
  // Paced like a real device: about 48000 values a second, not the whole file at once.
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t p0 = sh.ring_pos.load();
  std::this_thread::sleep_for(500ms);
  const double rate = double(sh.ring_pos.load() - p0) /
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NEAR(rate, 48000.0, 12000.0);

  auto levels = engine->spectrum();
  EXPECT_EQ(loudest(levels), 15u);
  EXPECT_NEAR(levels[15], 38.0f / 66.0f, 0.02f);
  for (std::size_t b = 0; b < 24; ++b)
    if (b < 14 || b > 16) {
      EXPECT_LT(levels[b], 0.1f) << b;
    }
  auto w = engine->waveform();
  const float peak = std::fabs(*std::max_element(w.begin(), w.end(), [](float x, float y) { return std::fabs(x) < std::fabs(y); }));
  EXPECT_NEAR(peak, 0.01f, 0.001f);

  engine->unlisten();
  EXPECT_FALSE(sh.listening.load());
  for (float x : engine->waveform()) EXPECT_EQ(x, 0.0f);
  for (float l : engine->spectrum()) EXPECT_EQ(l, 0.0f);
  std::this_thread::sleep_for(100ms);  // the capture thread has ended: nothing writes the ring
  const std::uint64_t after = sh.ring_pos.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sh.ring_pos.load(), after);
  for (std::size_t i = 0; i < Shared::kRingCells; ++i) ASSERT_EQ(sh.ring[i].load(), 0.0f);
  // And again.
  ASSERT_TRUE(engine->listen());
  EXPECT_TRUE(sh.listening.load());
  engine->unlisten();
}

TEST(Capture, RefusesASourceThatIsNotFloat) {
  TempDir dir;
  // Only 16-bit offered: refused, not converted.
  test::use_alsa_config(dir, "pcm.quelp_loopback { type lfloat slave { pcm \"null\" format FLOAT_LE } }\n");
  auto e = Engine::create();
  ASSERT_TRUE(e);
  auto s = (*e)->listen();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "nieobsługiwany format podsłuchu: I16");
  EXPECT_FALSE((*e)->shared().listening.load());
}

// No loopback source at all: the default capture device (a microphone on a real
// machine) is never taken instead.
TEST(Capture, NeverTakesTheDefaultCaptureDevice) {
  if (std::filesystem::exists("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so"))
    GTEST_SKIP() << "the sound server's ALSA plugin is installed, so the loopback falls back to the server's "
                    "monitor and a missing source cannot be staged; not checked: that the default capture "
                    "device is never used";
  TempDir dir;
  test::use_alsa_config(dir, "pcm.!default { type file slave.pcm \"null\" file \"" + dir.file("x.out") +
                                 "\" infile \"" + dir.file("x.raw") + "\" format \"raw\" }\n");
  std::ofstream(dir.file("x.raw")) << std::string(4096, '\0');
  auto e = Engine::create();
  ASSERT_TRUE(e);
  auto none = (*e)->listen();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "brak domyślnego urządzenia wyjściowego");
}

// The capture opens only after the engine stopped waiting for it (its source is
// a FIFO that has no writer yet): that late capture must not set its rate under
// the track that plays.
TEST(Capture, AnAbandonedCaptureThatOpensLateLeavesTheOutputRate) {
  TempDir dir;
  const std::string fifo = dir.file("late.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::use_alsa_config(dir, "pcm.quelp_file { type file slave.pcm \"null\" file \"" + dir.file("cap.raw") +
                                 "\" infile \"" + fifo + "\" format \"raw\" }\n"
                                 "pcm.quelp_loopback { type plug slave { pcm \"quelp_file\" format S16_LE rate 48000 "
                                 "channels 2 } }\n"
                                 "pcm.!default { type null }\n");
  ::unsetenv("QUELP_OUTPUT_RATE");
  ASSERT_TRUE(test::ffmpeg_make("aevalsrc=exprs='0.1*sin(2*PI*440*t)':s=44100:d=3", {"-c:a", "flac"},
                                dir.file("t.flac")));
  auto e = Engine::create();
  ASSERT_TRUE(e);
  auto engine = *e;
  Shared& sh = engine->shared();
  ASSERT_TRUE(engine->load(dir.file("t.flac")));
  ASSERT_EQ(sh.sample_rate.load(), 44100u);

  auto s = engine->listen();  // the source's open waits for a writer
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "wątek podsłuchu nie odpowiedział");
  // A writer: the capture's opens go through now.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const bool changed = test::wait_for([&] { return sh.sample_rate.load() != 44100u || sh.listening.load(); }, 2s);
  EXPECT_FALSE(changed) << "rate " << sh.sample_rate.load() << ", listening " << sh.listening.load();
  // The next capture starts as usual.
  ASSERT_TRUE(engine->listen());
  EXPECT_TRUE(sh.listening.load());
  EXPECT_EQ(sh.sample_rate.load(), 48000u);
  engine->unlisten();
  ::close(writer);
}

// The spectrum of a playing track, from the output callback's analysis values.
TEST(Capture, SpectrumWhilePlayingATrack) {
  TempDir dir;
  test::use_alsa_config(dir, "pcm.!default { type null }\n");
  ::unsetenv("QUELP_OUTPUT_RATE");
  const double freq = double(centre_bin(19, 44100)) * 44100.0 / 2048.0;
  const std::string tone = "0.01*sin(2*PI*" + std::to_string(freq) + "*t)";
  ASSERT_TRUE(test::ffmpeg_make("aevalsrc=exprs='" + tone + "|" + tone + "':s=44100:d=3", {"-c:a", "flac"},
                                dir.file("tone.flac")));
  auto e = Engine::create();
  ASSERT_TRUE(e);
  auto engine = *e;
  ASSERT_TRUE(engine->load(dir.file("tone.flac")));
  for (float l : engine->spectrum()) EXPECT_EQ(l, 0.0f);  // loaded, not playing
  ASSERT_TRUE(engine->play());
  ASSERT_TRUE(test::wait_for([&] { return engine->snapshot().position > 0.5; }, 2s));
  auto levels = engine->spectrum();
  EXPECT_EQ(loudest(levels), 19u);
  EXPECT_NEAR(levels[19], 38.0f / 66.0f, 0.02f);
}

}  // namespace
}  // namespace quelp::audio
