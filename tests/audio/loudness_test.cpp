// The loudness meter on generated signals, and the level-match gain.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/loudness.hpp"

namespace quelp::audio {
namespace {

using loudness::Meter;

// A tone (amplitude in dBFS of its peak) in each of `channels`, plus optional
// spikes; pushed frame by frame.
struct Signal {
  double seconds;
  double freq = 1000;
  double dbfs = -20;
  std::size_t channels = 2;
  float spike = 0;  // one sample of this value every second, on every channel
};

std::optional<loudness::Reading> measure(const std::vector<Signal>& parts, std::uint32_t rate = 48000) {
  Meter m(rate, parts.front().channels);
  std::vector<float> frame;
  for (const auto& s : parts) {
    const double amp = std::pow(10.0, s.dbfs / 20.0);
    const std::size_t n = std::size_t(s.seconds * rate);
    frame.assign(s.channels, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      float x = float(amp * std::sin(2 * std::numbers::pi * s.freq * double(i) / rate));
      if (s.spike != 0 && i % rate == rate / 2) x = s.spike;
      std::fill(frame.begin(), frame.end(), x);
      m.push(frame);
    }
  }
  return m.finish();
}

TEST(Meter, StereoSineAtMinus20dBFSReadsMinus20LUFS) {
  for (std::uint32_t rate : {48000u, 44100u, 96000u}) {
    auto r = measure({{5.0}}, rate);
    ASSERT_TRUE(r) << rate;
    EXPECT_NEAR(r->lufs, -20.0, 0.1) << rate;
    EXPECT_NEAR(r->peak, 0.1, 1e-4) << rate;
  }
  // One channel carries half the power: 3 dB less.
  auto mono = measure({{5.0, 1000, -20, 1}});
  ASSERT_TRUE(mono);
  EXPECT_NEAR(mono->lufs, -23.01, 0.1);
}

TEST(Meter, NothingToMeasure) {
  EXPECT_FALSE(measure({{3.0, 1000, -300}}));         // digital silence
  EXPECT_FALSE(measure({{3.0, 1000, -80}}));          // under the absolute gate
  EXPECT_FALSE(measure({{0.35, 1000, -20}}));         // shorter than one 400 ms window
  EXPECT_TRUE(measure({{0.45, 1000, -20}}));
  Meter empty(0, 0);  // rate and channels of 0 count as 1
  empty.push(std::vector<float>{0.5f, 0.5f});
  EXPECT_FALSE(empty.finish());
}

TEST(Meter, QuietPassagesFallUnderTheRelativeGate) {
  // Half the time at -20, half at -50: the quiet half is more than 10 LU below
  // the mean and does not count, so the reading stays at -20 (not about -23).
  auto r = measure({{10.0, 1000, -20}, {10.0, 1000, -50}});
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->lufs, -20.0, 0.15);
}

TEST(LevelGain, TableOfSignals) {
  struct Case {
    const char* what;
    std::vector<Signal> signal;
    float gain;
  } cases[] = {
      {"stereo at -20", {{4.0, 1000, -20, 2}}, 1.2589254f},             // 10^(2/20)
      {"mono at -20", {{4.0, 1000, -20, 1}}, 1.7803f},                  // 10^(5.01/20)
      {"stereo at -6", {{4.0, 1000, -6, 2}}, 0.2511886f},               // 10^(-12/20)
      {"stereo at 0", {{4.0, 1000, 0, 2}}, 0.1258925f},                 // 10^(-18/20)
      {"quiet mono with a loud spike", {{4.0, 1000, -40, 1, 0.9f}}, 0.99f / 0.9f},  // the headroom decides
      {"nearly silent stereo", {{4.0, 1000, -66, 2}}, 100.0f},          // 251 by loudness, clamped
  };
  for (const auto& c : cases) {
    auto r = measure(c.signal);
    ASSERT_TRUE(r) << c.what;
    EXPECT_NEAR(loudness::level_gain(*r), c.gain, c.gain * 0.012) << c.what << " at " << r->lufs << " LUFS";
  }
}

TEST(LevelGain, Formula) {
  struct Case {
    float lufs, peak, gain;
  } cases[] = {
      {-23, 0.5f, 1.7782794f}, {-8, 1.0f, 0.31622776f}, {-60, 0.001f, 100.0f},
      {40, 1.0f, 0.01f},       {-18, 0.0f, 1.0f},       {-18, 1.0f, 0.99f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(loudness::level_gain({c.lufs, c.peak}), c.gain) << c.lufs << " " << c.peak;
}

}  // namespace
}  // namespace quelp::audio
