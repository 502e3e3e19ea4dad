/*
 * Turns stored gains, centre frequencies and qualities into ten peaking filters and hands them to
 * the audio callback without making it wait. Writers store under one mutex, then recompute the
 * whole set while the generation counter is odd. A cascade must run sync before it filters a
 * block: that decides whether filtering is needed and refreshes the stream's own copy. A copy that
 * overlaps a write is dropped and the previous one stays in use.
 */
#include "audio/eq.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quelp::audio {
namespace {

// Infinities take the fallback rather than the nearer limit, so an infinite gain becomes 0 dB, not
// 12.
float clean(float v, float lo, float hi, float fallback) {
  if (!std::isfinite(v)) return fallback;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

Biquad peaking(float f, float gain_db, float q, std::uint32_t rate) {
  const float fs = float(std::max<std::uint32_t>(rate, 1));
  // At 44100 Hz the limit is 19845 Hz, so a band set to 20000 Hz gets the unity filter.
  if (f >= 0.45f * fs) return {};
  // With 0 dB, a is 1, numerator and denominator match and the input passes unchanged. At the
  // centre the gain is a squared: 12 dB gives a = 1.995, a factor of 3.98.
  const float a = std::pow(10.0f, gain_db / 40.0f);
  const float w = 2.0f * std::numbers::pi_v<float> * f / fs;
  const float alpha = std::sin(w) / (2.0f * q);
  const float cw = std::cos(w);
  const float a0 = 1.0f + alpha / a;
  Biquad c;
  c.b0 = (1.0f + alpha * a) / a0;
  c.b1 = -2.0f * cw / a0;
  c.b2 = (1.0f - alpha * a) / a0;
  c.a1 = -2.0f * cw / a0;
  c.a2 = (1.0f - alpha / a) / a0;
  return c;
}

// Divides each centre by the distance between its geometric means with the neighbours; the outer
// bands mirror their one known edge. Band 0 spans 35.6 to 101.0 Hz, so 60 / 65.4 gives 0.92. The
// 14000 Hz band comes to about 7 and is clamped to 4.
std::array<float, kBands> Eq::default_qualities() {
  std::array<float, kBands> q{};
  const auto& f = kDefaultBands;
  for (std::size_t i = 0; i < kBands; ++i) {
    double lo = 0, hi = 0;
    if (i > 0) lo = std::sqrt(double(f[i - 1]) * f[i]);
    if (i + 1 < kBands) hi = std::sqrt(double(f[i]) * f[i + 1]);
    if (i == 0) lo = double(f[0]) * f[0] / hi;
    if (i + 1 == kBands) hi = double(f[i]) * f[i] / lo;
    q[i] = float(std::clamp(f[i] / (hi - lo), 0.7, 4.0));
  }
  return q;
}

Eq::Eq() {
  const auto q = default_qualities();
  for (std::size_t i = 0; i < kBands; ++i) {
    gains_[i].store(0.0f);
    frequencies_[i].store(kDefaultBands[i]);
    qualities_[i].store(q[i]);
  }
  std::lock_guard l(writer_);
  recompute_locked();
}

void Eq::set_parameters(std::span<const float> gains, std::span<const float> frequencies,
                        std::span<const float> qualities, float preamp) {
  std::lock_guard l(writer_);
  preamp_.store(clean(preamp, -kEqRange, kEqRange, 0.0f));
  for (std::size_t i = 0; i < std::min(gains.size(), kBands); ++i)
    gains_[i].store(clean(gains[i], -kEqRange, kEqRange, 0.0f));
  for (std::size_t i = 0; i < std::min(frequencies.size(), kBands); ++i)
    frequencies_[i].store(clean(frequencies[i], kEqMinHz, kEqMaxHz, kEqMinHz));
  for (std::size_t i = 0; i < std::min(qualities.size(), kBands); ++i)
    qualities_[i].store(clean(qualities[i], kEqMinQ, kEqMaxQ, kEqMinQ));
  recompute_locked();
}

void Eq::retune(std::uint32_t rate) {
  if (rate == 0) return;
  std::lock_guard l(writer_);
  if (rate_.load(std::memory_order_relaxed) == rate) return;
  rate_.store(rate, std::memory_order_relaxed);
  recompute_locked();
}

void Eq::recompute_locked() {
  const std::uint32_t rate = rate_.load(std::memory_order_relaxed);
  // Odd from here on. The fence orders this increment before the coefficient stores, so a reader
  // that picked up a new value also finds the count changed.
  generation_.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t b = 0; b < kBands; ++b) {
    Biquad c = peaking(frequencies_[b].load(), gains_[b].load(), qualities_[b].load(), rate);
    coefficients_[b * 5 + 0].store(c.b0);
    coefficients_[b * 5 + 1].store(c.b1);
    coefficients_[b * 5 + 2].store(c.b2);
    coefficients_[b * 5 + 3].store(c.a1);
    coefficients_[b * 5 + 4].store(c.a2);
  }
  generation_.fetch_add(1, std::memory_order_release);
}

// Frequencies and qualities are left out because a band without gain is unity whatever they are.
bool Eq::flat() const {
  if (std::fabs(preamp_.load()) > kEqFlatDb) return false;
  for (const auto& g : gains_)
    if (std::fabs(g.load()) > kEqFlatDb) return false;
  return true;
}

bool Eq::copy_coefficients(std::array<Biquad, kBands>& out) const {
  const std::uint32_t before = generation_.load(std::memory_order_acquire);
  if (before & 1u) return false;
  std::array<Biquad, kBands> copy;
  for (std::size_t b = 0; b < kBands; ++b) {
    copy[b].b0 = coefficients_[b * 5 + 0].load();
    copy[b].b1 = coefficients_[b * 5 + 1].load();
    copy[b].b2 = coefficients_[b * 5 + 2].load();
    copy[b].a1 = coefficients_[b * 5 + 3].load();
    copy[b].a2 = coefficients_[b * 5 + 4].load();
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (generation_.load(std::memory_order_relaxed) != before) return false;
  out = copy;
  return true;
}

EqView Eq::view() const {
  EqView v;
  v.on = on();
  v.preamp = preamp_.load();
  for (std::size_t i = 0; i < kBands; ++i) {
    v.gains[i] = gains_[i].load();
    v.bands[i] = frequencies_[i].load();
    v.qualities[i] = qualities_[i].load();
  }
  v.default_bands = kDefaultBands;
  v.default_qualities = default_qualities();
  v.range = kEqRange;
  v.min_hz = kEqMinHz;
  v.max_hz = kEqMaxHz;
  v.min_q = kEqMinQ;
  v.max_q = kEqMaxQ;
  return v;
}

Cascade::Cascade(std::size_t channels) : states_(std::max<std::size_t>(channels, 1)) {}

void Cascade::clear() {
  for (auto& s : states_) s = {};
}

bool Cascade::sync(const Eq& eq) {
  const bool wanted = eq.on() && !eq.flat();
  if (!wanted) {
    if (active_) {
      clear();
      active_ = false;
    }
    return false;
  }
  if (!active_) {
    // Samples remembered from before the equaliser went off would otherwise leak into the first
    // new outputs.
    clear();
    active_ = true;
  }
  // A failed attempt needs no handling, as the next callback tries again. The preamp is read
  // separately and may be newer than the coefficients.
  eq.copy_coefficients(coefficients_);
  preamp_ = std::pow(10.0f, eq.preamp() / 20.0f);
  return true;
}

}  // namespace quelp::audio
