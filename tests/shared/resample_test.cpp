#include "quelp_shared/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <numbers>

namespace quelp {
namespace {

std::vector<float> sine(std::size_t frames, std::size_t channels, double freq, double rate, double amp = 0.5) {
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      v[i * channels + c] = float(amp * std::sin(2 * std::numbers::pi * freq * double(i) / rate + c));
  return v;
}

TEST(Resample, ConvertsWholeChunksOnly) {
  auto r = Resample::create(44100, 48000, 2);
  ASSERT_TRUE(r) << r.error();
  std::vector<float> out;
  auto block = sine(576, 2, 1000, 44100);
  ASSERT_TRUE(r->push(block, out));
  EXPECT_TRUE(out.empty());  // half a chunk waits
  ASSERT_TRUE(r->push(block, out));
  EXPECT_EQ(r->pending_samples(), (1152u - 1024u) * 2);
}

// The end of the input is heard: the last partial chunk and the converter's own
// delay come out on flush, so the output is as long as the input at the new rate.
TEST(Resample, FlushDeliversTheWholeEnd) {
  for (auto [from, to, ch] : {std::tuple{44100u, 48000u, 2u}, std::tuple{48000u, 44100u, 1u}, std::tuple{44100u, 96000u, 2u}}) {
    auto r = Resample::create(from, to, std::uint16_t(ch));
    ASSERT_TRUE(r) << r.error();
    const std::size_t frames = 44100 + 777;  // not a whole number of chunks
    auto in = sine(frames, ch, 440, from);
    std::vector<float> out;
    for (std::size_t at = 0; at < in.size(); at += 4608 * ch) {
      const std::size_t n = std::min<std::size_t>(4608 * ch, in.size() - at);
      ASSERT_TRUE(r->push(std::span<const float>(in.data() + at, n), out));
    }
    ASSERT_TRUE(r->flush(out));
    const double expected = double(frames) * to / from;
    EXPECT_NEAR(double(out.size() / ch), expected, 2.0) << from << " -> " << to;
    // The converted signal is the same sine at the new rate, to the last frames.
    const std::size_t n = out.size() / ch;
    double worst = 0;
    for (std::size_t i = 200; i + 200 < n; i += 7) {
      const double want = 0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / to);
      worst = std::max(worst, std::fabs(out[i * ch] - want));
    }
    EXPECT_LT(worst, 1e-3) << from << " -> " << to;
  }
}

// The converted stream is the same to the bit whatever the decoder's block sizes,
// partial frames and chunks split across blocks included.
TEST(Resample, OutputDoesNotDependOnTheBlockSizes) {
  for (auto [from, to, ch] : {std::tuple{44100u, 48000u, 2u}, std::tuple{48000u, 44100u, 1u}, std::tuple{44100u, 96000u, 6u}}) {
    const auto in = sine(3 * 4608 + 517, ch, 997, from);
    auto convert = [&](std::size_t block) {
      auto r = Resample::create(from, to, std::uint16_t(ch));
      EXPECT_TRUE(r) << r.error();
      std::vector<float> out;
      for (std::size_t at = 0; at < in.size(); at += block)
        EXPECT_TRUE(r->push(std::span<const float>(in.data() + at, std::min(block, in.size() - at)), out));
      EXPECT_TRUE(r->flush(out));
      return out;
    };
    const auto whole = convert(in.size());
    ASSERT_FALSE(whole.empty());
    const std::size_t c = ch;
    for (std::size_t block : {std::size_t(1), std::size_t(333), 576 * c, 1024 * c, 1024 * c + 1, 4608 * c}) {
      const auto out = convert(block);
      ASSERT_EQ(out.size(), whole.size()) << from << " -> " << to << ", block " << block;
      EXPECT_EQ(std::memcmp(out.data(), whole.data(), out.size() * sizeof(float)), 0)
          << from << " -> " << to << ", block " << block;
    }
  }
}

TEST(Resample, ResetForgetsTheOldPosition) {
  auto r = Resample::create(44100, 48000, 1);
  ASSERT_TRUE(r);
  std::vector<float> out;
  auto loud = sine(3000, 1, 440, 44100, 0.9);
  ASSERT_TRUE(r->push(loud, out));
  r->reset();
  EXPECT_EQ(r->pending_samples(), 0u);
  out.clear();
  std::vector<float> quiet(4096, 0.0f);
  ASSERT_TRUE(r->push(quiet, out));
  ASSERT_TRUE(r->flush(out));
  for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST(Resample, RefusesImpossibleRates) {
  auto r = Resample::create(0, 48000, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("nie mogę przygotować przeliczania 0 Hz → 48000 Hz: ")) << r.error();
}

}  // namespace
}  // namespace quelp
