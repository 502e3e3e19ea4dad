// The ten-band parametric equaliser with its preamp.
//
// `Eq` (one, inside `Shared`) holds the parameters and the filter coefficients.
// Writers (the GUI thread's eq_set, the start-up restore, quelp-audio retuning for
// a new device rate) take `Eq`'s own writer mutex, so two writers never interleave
// and the coefficients always belong to the stored parameters and rate. The
// coefficients are published under a sequence counter (`generation`, odd while a
// write runs): the output callback copies them without waiting and keeps its old
// copy when it meets a write in progress.
//
// `Cascade` (one per output stream, owned by its callback) holds the filter memory
// of each channel and the stream's copy of the coefficients.
#pragma once

#include <array>
#include <cmath>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "audio/atomics.hpp"
#include "audio/views.hpp"

namespace quelp::audio {

inline constexpr std::size_t kBands = 10;
inline constexpr std::array<float, kBands> kDefaultBands = {60,   170,  310,   600,   1000,
                                                            3000, 6000, 12000, 14000, 16000};
inline constexpr float kEqRange = 12.0f;     // dB, gains and preamp
inline constexpr float kEqMinHz = 20.0f;
inline constexpr float kEqMaxHz = 20000.0f;
inline constexpr float kEqMinQ = 0.1f;
inline constexpr float kEqMaxQ = 10.0f;
// Gains and preamp within this many dB count as flat.
inline constexpr float kEqFlatDb = 0.01f;

// One peaking band, normalised by a0: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// The peaking filter of one band at `rate` Hz (unity at or above 0.45 x rate).
Biquad peaking(float frequency, float gain_db, float q, std::uint32_t rate);

class Eq {
 public:
  Eq();  // defaults: flat, off, default bands and qualities, tuned for 44100 Hz
  Eq(const Eq&) = delete;
  Eq& operator=(const Eq&) = delete;

  static std::array<float, kBands> default_qualities();

  // Writer. Cleans each value (NaN/inf -> default of its kind, then clamped), stores
  // the preamp and the first min(len, 10) entries of each list, recomputes.
  void set_parameters(std::span<const float> gains, std::span<const float> frequencies,
                      std::span<const float> qualities, float preamp);
  // Writer. Retunes to `rate` Hz when it differs from the current rate (0 is ignored).
  void retune(std::uint32_t rate);

  void set_on(bool on) { on_.store(on, std::memory_order_relaxed); }
  bool on() const { return on_.load(std::memory_order_relaxed); }
  float preamp() const { return preamp_.load(); }
  float gain(std::size_t band) const { return gains_[band].load(); }
  std::uint32_t rate() const { return rate_.load(std::memory_order_relaxed); }
  std::uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  // True when the preamp and every gain are within kEqFlatDb of 0.
  bool flat() const;

  // Reader (output callback): one attempt to copy a consistent set of coefficients.
  // False when a write was in progress; `out` is then unchanged.
  bool copy_coefficients(std::array<Biquad, kBands>& out) const;

  EqView view() const;  // no lock; may mix two concurrent writes

 private:
  void recompute_locked();

  std::mutex writer_;
  std::array<AtomicF32, kBands> gains_;
  std::array<AtomicF32, kBands> frequencies_;
  std::array<AtomicF32, kBands> qualities_;
  std::array<AtomicF32, kBands * 5> coefficients_;
  AtomicF32 preamp_{0.0f};
  std::atomic<std::uint32_t> rate_{44100};
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<bool> on_{false};
};

class Cascade {
 public:
  // Filter memory for `channels` channels (at least one).
  explicit Cascade(std::size_t channels);

  // Once per output callback: whether the equaliser filters in this callback. Picks
  // up new coefficients (one attempt) and the preamp; zeroes the filter memory when
  // the equaliser becomes active or inactive.
  bool sync(const Eq& eq);

  // The filter chain for one sample of `channel`. A non-finite result resets that
  // channel's memory and returns x unfiltered.
  float process(std::size_t channel, float x) {
    auto& st = states_[channel];
    float v = preamp_ * x;
#pragma GCC unroll 10
    for (std::size_t b = 0; b < kBands; ++b) {
      const Biquad& c = coefficients_[b];
      Memory& m = st[b];
      float y = c.b0 * v + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
      m.x2 = m.x1;
      m.x1 = v;
      m.y2 = m.y1;
      m.y1 = y;
      v = y;
    }
    if (!std::isfinite(v)) [[unlikely]] {
      st = {};
      return x;
    }
    return v;
  }

  std::size_t channels() const { return states_.size(); }
  bool active() const { return active_; }
  float linear_preamp() const { return preamp_; }

 private:
  struct Memory {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  void clear();

  std::vector<std::array<Memory, kBands>> states_;
  std::array<Biquad, kBands> coefficients_{};
  float preamp_ = 1.0f;
  bool active_ = false;
};

}  // namespace quelp::audio
