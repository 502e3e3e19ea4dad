// Sample-rate conversion of interleaved 32-bit float audio in fixed input chunks
// of 1024 frames (libsoxr, high quality). One converter belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

struct soxr;

namespace quelp {

class Resample {
 public:
  static constexpr std::size_t kChunkFrames = 1024;

  // A converter from `from` Hz to `to` Hz for `channels` interleaved channels
  // (0 counts as 1). Error: "nie mogę przygotować przeliczania {} Hz → {} Hz: {}".
  static std::expected<Resample, std::string> create(std::uint32_t from, std::uint32_t to, std::uint16_t channels);

  // The converter's quality recipe, for matching another front end of the same
  // library: precision in bits and the pass band's end as a fraction of Nyquist.
  struct Recipe {
    double precision_bits;
    double passband_end;
  };
  static Recipe recipe();

  Resample(Resample&& other) noexcept;
  Resample& operator=(Resample&& other) noexcept;
  Resample(const Resample&) = delete;
  Resample& operator=(const Resample&) = delete;
  ~Resample();

  // Queues `input` (interleaved, any length) and converts every whole chunk now
  // available, appending the converted samples to `out`. A trailing partial frame
  // waits with the rest. Errors: "przeliczanie częstotliwości nie powiodło się: {}".
  std::expected<void, std::string> push(std::span<const float> input, std::vector<float>& out);

  // End of the input: converts the partial chunk still waiting and drains the
  // converter's own delay line into `out`, so the last input frames are heard.
  // The next push starts a new stream (as after reset).
  std::expected<void, std::string> flush(std::vector<float>& out);

  // Drops the waiting input and the converter's history (before a seek).
  void reset();

  std::size_t channels() const { return channels_; }
  std::uint32_t from() const { return from_; }
  std::uint32_t to() const { return to_; }
  // Input samples waiting for a whole chunk.
  std::size_t pending_samples() const { return pending_.size(); }

 private:
  Resample() = default;
  std::expected<void, std::string> convert(const float* in, std::size_t frames, std::vector<float>& out);
  std::expected<void, std::string> drain(std::vector<float>& out);

  soxr* converter_ = nullptr;
  std::vector<float> pending_;  // fewer than a chunk of input, waiting
  std::size_t output_frames_ = 0;  // room per call while draining
  std::size_t channels_ = 1;
  std::uint32_t from_ = 0, to_ = 0;
  bool ended_ = false;
};

}  // namespace quelp
