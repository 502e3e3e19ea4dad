// Spectrum and waveform for the visualisers, computed on request from the
// analysis ring of `Shared` (the mean of each played or captured frame).
//
//   Analyzer   24 logarithmic bands from 40 Hz to 16 kHz over the newest 2048
//              values (periodic Hann window, one real FFT), levels 0..1 where
//              -78 dB is 0 and -12 dB is 1. One per engine, behind its mutex; its
//              buffers are made once and never reallocated.
//   waveform   128 points over the newest 1024 values: per group of 8, the value
//              of largest magnitude with its sign, clamped to -1..1.
//
// Both answer zeros while nothing plays and nothing is captured. They read the
// ring without a lock while a callback may be writing it, so a block may mix
// values of two moments.
#pragma once

#include <array>
#include <cstddef>

namespace quelp::audio {

struct Shared;

class Analyzer {
 public:
  static constexpr std::size_t kSize = 2048;
  static constexpr std::size_t kBins = kSize / 2 + 1;
  static constexpr std::size_t kBands = 24;

  // Plans the FFT (FFTW's planner runs under a process-wide lock) and fills the window.
  Analyzer();
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // The band levels; zeros when the rate is 0, when neither `playing` nor
  // `listening` is set, or when the FFT could not be planned. Allocates nothing.
  std::array<float, kBands> levels(const Shared& shared);

 private:
  void* plan_ = nullptr;       // fftwf_plan
  float* input_ = nullptr;     // kSize, windowed block
  float* window_ = nullptr;    // kSize
  void* spectrum_ = nullptr;   // kBins fftwf_complex
  float window_sum_ = 0;
};

constexpr std::size_t kWaveformPoints = 128;
std::array<float, kWaveformPoints> waveform(const Shared& shared);

}  // namespace quelp::audio
