/*
 * Turns the newest samples in the shared ring into band levels and a short trace for drawing. The
 * constructor prepares buffers, window and FFT plan once, and levels() overwrites the same input
 * and spectrum buffers on each call, so calls on one Analyzer must not overlap. waveform() keeps
 * no state. Both check active() first, then step back from ring_pos to find their block.
 */
#include "audio/analysis.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "audio/shared.hpp"

namespace quelp::audio {
namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner() {
  static std::mutex m;
  return m;
}

bool active(const Shared& sh) {
  return sh.playing.load(std::memory_order_relaxed) || sh.listening.load(std::memory_order_relaxed);
}

}  // namespace

Analyzer::Analyzer() {
  input_ = fftwf_alloc_real(kSize);
  window_ = fftwf_alloc_real(kSize);
  auto* spectrum = fftwf_alloc_complex(kBins);
  spectrum_ = spectrum;
  if (input_ && window_ && spectrum) {
    std::lock_guard l(planner());
    // The plan may overwrite input_ when it runs, which is fine because levels() refills it before
    // each execution.
    plan_ = fftwf_plan_dft_r2c_1d(int(kSize), input_, spectrum, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  }
  if (window_) {
    for (std::size_t i = 0; i < kSize; ++i) {
      window_[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(i) * (1.0f / float(kSize)));
      window_sum_ += window_[i];
    }
  }
}

Analyzer::~Analyzer() {
  if (plan_) {
    std::lock_guard l(planner());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  }
  fftwf_free(input_);
  fftwf_free(window_);
  fftwf_free(spectrum_);
}

std::array<float, Analyzer::kBands> Analyzer::levels(const Shared& sh) {
  std::array<float, kBands> out{};
  const std::uint32_t rate = sh.sample_rate.load(std::memory_order_relaxed);
  if (rate == 0 || !active(sh) || !plan_) return out;

  const std::uint64_t pos = sh.ring_pos.load(std::memory_order_relaxed);
  // Until kSize values have been written the block starts at cell 0; later, a position of 5000
  // gives a start of 2952.
  const std::uint64_t start = pos >= kSize ? pos - kSize : 0;
  for (std::size_t i = 0; i < kSize; ++i) input_[i] = sh.ring[(start + i) % Shared::kRingCells].load() * window_[i];
  fftwf_execute(static_cast<fftwf_plan>(plan_));
  const auto* bins = static_cast<const fftwf_complex*>(spectrum_);

  // A sine of amplitude 1 centred on a bin peaks at half the window's sum, so this factor brings
  // it to 1, or 0 dB.
  const float norm = 2.0f / window_sum_;
  const float width = float(rate) / float(kSize);
  for (std::size_t band = 0; band < kBands; ++band) {
    const float low = 40.0f * std::pow(400.0f, float(band) / float(kBands));
    const float high = 40.0f * std::pow(400.0f, float(band + 1) / float(kBands));
    const float first_f = low / width, end_f = std::ceil(high / width);
    // Edges far beyond the spectrum (a very low rate) are simply past its end.
    if (!(first_f < float(kBins))) continue;
    // Bin 0, the constant offset, is left out. At 48000 Hz a bin is 23.4 Hz wide, so band 0 (40 to
    // 51.3 Hz) covers bins 1 and 2.
    const std::size_t first = std::max<std::size_t>(std::size_t(first_f), 1);
    if (first > kBins - 1) continue;
    const std::size_t end = std::min<std::size_t>(
        std::max<std::size_t>(end_f < float(kBins) ? std::size_t(end_f) : kBins, first + 1), kBins);
    float m = 0;
    for (std::size_t b = first; b < end; ++b) {
      const float mag = std::sqrt(bins[b][0] * bins[b][0] + bins[b][1] * bins[b][1]);
      m = std::fmax(m, mag);  // passes over a NaN
    }
    // The floor of 1e-9 keeps the logarithm finite in silence; -45 dB, for example, becomes level
    // 0.5.
    const float db = 20.0f * std::log10(std::max(m * norm, 1e-9f));
    out[band] = std::clamp((db + 78.0f) / 66.0f, 0.0f, 1.0f);
  }
  return out;
}

std::array<float, kWaveformPoints> waveform(const Shared& sh) {
  std::array<float, kWaveformPoints> out{};
  if (!active(sh)) return out;
  constexpr std::size_t kCells = 1024, kGroup = kCells / kWaveformPoints;
  const std::uint64_t pos = sh.ring_pos.load(std::memory_order_relaxed);
  const std::uint64_t start = pos >= kCells ? pos - kCells : 0;
  for (std::size_t g = 0; g < kWaveformPoints; ++g) {
    float v = 0;
    for (std::size_t i = 0; i < kGroup; ++i) {
      const float x = sh.ring[(start + g * kGroup + i) % Shared::kRingCells].load();
      // Of equal magnitudes the earlier one stays, and a NaN never passes the comparison.
      if (std::fabs(x) > std::fabs(v)) v = x;
    }
    out[g] = std::clamp(v, -1.0f, 1.0f);
  }
  return out;
}

}  // namespace quelp::audio
