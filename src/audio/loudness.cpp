/*
 * Runs each sample through two biquads per channel, adds up the squares in blocks of a tenth of a
 * second, and after a completed block turns the last four block sums into one window power. Frames
 * must arrive in stream order, because the filter states and the running block carry over from
 * call to call. The final reading only looks at the stored powers, so an unfinished block at the
 * end does not count. The gain is then derived from that reading alone.
 */
#include "audio/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quelp::audio::loudness {
namespace {

constexpr double kOffset = -0.691;
constexpr double kAbsoluteGate = -70.0;

double lufs_of(double power) { return kOffset + 10.0 * std::log10(power); }

}  // namespace

Channel k_weighting(std::uint32_t rate) {
  const double fs = rate ? double(rate) : 1.0;
  Channel c;
  {
    const double k = std::tan(std::numbers::pi * 1681.974450955533 / fs);
    const double q = 0.7071752369554196;
    const double vh = std::pow(10.0, 3.999843853973347 / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    c.shelf.b0 = (vh + vb * k / q + k * k) / a0;
    c.shelf.b1 = 2.0 * (k * k - vh) / a0;
    c.shelf.b2 = (vh - vb * k / q + k * k) / a0;
    c.shelf.a1 = 2.0 * (k * k - 1.0) / a0;
    c.shelf.a2 = (1.0 - k / q + k * k) / a0;
  }
  {
    const double k = std::tan(std::numbers::pi * 38.13547087602444 / fs);
    const double q = 0.5003270373238773;
    const double a0 = 1.0 + k / q + k * k;
    c.highpass.b0 = 1.0;
    c.highpass.b1 = -2.0;
    c.highpass.b2 = 1.0;
    // The numerator above is not divided by a0, so the gain far above the corner is a0 itself,
    // about 1.005 at 48 kHz.
    c.highpass.a1 = 2.0 * (k * k - 1.0) / a0;
    c.highpass.a2 = (1.0 - k / q + k * k) / a0;
  }
  return c;
}

Meter::Meter(std::uint32_t rate, std::size_t channels)
    : channels_(std::max<std::size_t>(channels, 1), k_weighting(rate ? rate : 1)),
      sums_(channels_.size(), 0.0),
      block_length_(std::max<std::size_t>((rate ? rate : 1) / 10, 1)) {}

void Meter::push(std::span<const float> frame) {
  const std::size_t n = std::min(frame.size(), channels_.size());
  for (std::size_t c = 0; c < n; ++c) {
    const float x = frame[c];
    peak_ = std::fmax(peak_, std::fabs(x));  // fmax passes over a NaN
    const double y = channels_[c].highpass.run(channels_[c].shelf.run(double(x)));
    sums_[c] += y * y;
  }
  // At 48000 Hz a block is 4800 frames: the first power comes after 19200 frames, then one every
  // 4800.
  if (++block_frames_ < block_length_) return;
  blocks_.insert(blocks_.end(), sums_.begin(), sums_.end());
  std::fill(sums_.begin(), sums_.end(), 0.0);
  block_frames_ = 0;
  const std::size_t ch = channels_.size();
  const std::size_t count = blocks_.size() / ch;
  if (count < window_) return;
  double power = 0;
  for (std::size_t c = 0; c < ch; ++c) {
    double sum = 0;
    for (std::size_t b = count - window_; b < count; ++b) sum += blocks_[b * ch + c];
    power += sum / double(window_ * block_length_);
  }
  powers_.push_back(power);
}

std::optional<Reading> Meter::finish() const {
  double sum = 0;
  std::size_t kept = 0;
  // The test for p > 0 keeps log10 away from digital silence.
  for (double p : powers_)
    if (p > 0 && lufs_of(p) > kAbsoluteGate) {
      sum += p;
      ++kept;
    }
  if (kept == 0) return std::nullopt;
  // The mean is taken over powers, not decibels: equally many windows at -20 and -50 LUFS average
  // about -23, so the gate lies near -33 and only the -20 ones remain.
  const double relative = lufs_of(sum / double(kept)) - 10.0;
  double gated = 0;
  std::size_t n = 0;
  for (double p : powers_)
    if (p > 0 && lufs_of(p) > kAbsoluteGate && lufs_of(p) > relative) {
      gated += p;
      ++n;
    }
  if (n == 0) return std::nullopt;
  return Reading{float(lufs_of(gated / double(n))), peak_};
}

float level_gain(const Reading& r) {
  if (!(r.peak > 0)) return 1.0f;
  // For -24 LUFS and a peak of 0.9, match is about 2.0 but headroom 1.1, so the gain is 1.1.
  const float match = float(std::pow(10.0, (double(kTarget) - double(r.lufs)) / 20.0));
  const float headroom = 0.99f / r.peak;
  return std::clamp(std::min(match, headroom), 0.01f, 100.0f);
}

}  // namespace quelp::audio::loudness
