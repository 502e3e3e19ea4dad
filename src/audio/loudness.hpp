// Integrated loudness of a whole file (ITU-R BS.1770: K-weighting, 400 ms gating
// windows with 75 % overlap, absolute gate at -70 LUFS, relative gate 10 LU below),
// and the level-match gain that brings a track to -18 LUFS.
//
// A Meter is owned by one scan thread for one pass; it keeps one sum per channel
// per 100 ms block and one power per gating window, in 64-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quelp::audio::loudness {

constexpr float kTarget = -18.0f;  // LUFS every matched track is brought to

// One biquad in transposed direct form II.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;
  double run(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// The two K-weighting stages of one channel, derived for any rate.
struct Channel {
  Biquad shelf;     // high shelf, +4 dB above about 1.7 kHz
  Biquad highpass;  // about 38 Hz
};
Channel k_weighting(std::uint32_t rate);

struct Reading {
  float lufs = 0;  // integrated loudness
  float peak = 0;  // largest absolute sample
};

class Meter {
 public:
  // Rate in Hz and channel count; 0 counts as 1.
  Meter(std::uint32_t rate, std::size_t channels);
  // One frame, one sample per channel; a shorter frame updates only its channels.
  void push(std::span<const float> frame);
  // The loudness, or none when no window passes the gates (silence, under
  // -70 LUFS, or shorter than one 400 ms window).
  std::optional<Reading> finish() const;

 private:
  std::vector<Channel> channels_;
  std::vector<double> sums_;                 // the running block, per channel
  std::vector<double> blocks_;  // completed blocks: one sum per channel each, block after block
  std::size_t block_frames_ = 0;
  std::size_t block_length_;
  std::size_t window_ = 4;
  std::vector<double> powers_;  // one per completed block from the fourth on
  float peak_ = 0;
};

// The level-match gain for a reading: min(10^((-18 - L) / 20), 0.99 / peak) clamped
// to 0.01..100; 1.0 when the peak is not above 0.
float level_gain(const Reading& reading);

}  // namespace quelp::audio::loudness
