#include "quelp_shared/resample.hpp"

#include <soxr.h>

#include <cmath>
#include <utility>

namespace quelp {
namespace {

std::string fmt_create_error(std::uint32_t from, std::uint32_t to, const char* why) {
  return "nie mogę przygotować przeliczania " + std::to_string(from) + " Hz → " + std::to_string(to) +
         " Hz: " + why;
}

std::unexpected<std::string> process_error(const char* why) {
  return std::unexpected(std::string("przeliczanie częstotliwości nie powiodło się: ") + why);
}

}  // namespace

std::expected<Resample, std::string> Resample::create(std::uint32_t from, std::uint32_t to, std::uint16_t channels) {
  Resample r;
  r.channels_ = channels == 0 ? 1 : channels;
  r.from_ = from;
  r.to_ = to;
  if (from == 0 || to == 0) return std::unexpected(fmt_create_error(from, to, "częstotliwość 0 Hz"));
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // no helper threads: the decoder thread is enough
  r.converter_ = soxr_create(double(from), double(to), unsigned(r.channels_), &err, &io, &quality, &runtime);
  if (err || !r.converter_) return std::unexpected(fmt_create_error(from, to, err ? err : "soxr_create"));
  r.pending_.reserve(2 * kChunkFrames * r.channels_);
  // The largest output of one chunk, with room for what the converter held back.
  r.output_frames_ = std::size_t(std::ceil(double(kChunkFrames) * to / from)) + 64;
  r.output_.resize(r.output_frames_ * r.channels_);
  return r;
}

Resample::Resample(Resample&& o) noexcept { *this = std::move(o); }

Resample& Resample::operator=(Resample&& o) noexcept {
  if (this != &o) {
    if (converter_) soxr_delete(converter_);
    converter_ = std::exchange(o.converter_, nullptr);
    pending_ = std::move(o.pending_);
    consumed_ = std::exchange(o.consumed_, 0);
    output_ = std::move(o.output_);
    output_frames_ = o.output_frames_;
    channels_ = o.channels_;
    from_ = o.from_;
    to_ = o.to_;
    ended_ = o.ended_;
  }
  return *this;
}

Resample::~Resample() {
  if (converter_) soxr_delete(converter_);
}

std::expected<void, std::string> Resample::convert(const float* in, std::size_t frames, std::vector<float>& out) {
  std::size_t done_in = 0;
  // One call takes the whole chunk; further calls only collect output the
  // converter could not hand over at once.
  do {
    std::size_t idone = 0, odone = 0;
    const float* src = in ? in + done_in * channels_ : nullptr;
    soxr_error_t err =
        soxr_process(converter_, src, in ? frames - done_in : 0, &idone, output_.data(), output_frames_, &odone);
    if (err) return process_error(err);
    done_in += idone;
    out.insert(out.end(), output_.begin(), output_.begin() + std::ptrdiff_t(odone * channels_));
    if (in && odone < output_frames_ && done_in >= frames) break;
    if (!in && odone == 0) break;
  } while (true);
  return {};
}

std::expected<void, std::string> Resample::push(std::span<const float> input, std::vector<float>& out) {
  if (ended_) reset();
  // Compact what was converted before growing the queue.
  if (consumed_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(consumed_));
    consumed_ = 0;
  }
  pending_.insert(pending_.end(), input.begin(), input.end());
  const std::size_t chunk = kChunkFrames * channels_;
  while (pending_.size() - consumed_ >= chunk) {
    if (auto r = convert(pending_.data() + consumed_, kChunkFrames, out); !r) return r;
    consumed_ += chunk;
  }
  return {};
}

std::expected<void, std::string> Resample::flush(std::vector<float>& out) {
  if (ended_) return {};
  std::size_t frames = (pending_.size() - consumed_) / channels_;
  if (frames > 0) {
    if (auto r = convert(pending_.data() + consumed_, frames, out); !r) return r;
  }
  pending_.clear();
  consumed_ = 0;
  ended_ = true;
  return convert(nullptr, 0, out);
}

void Resample::reset() {
  pending_.clear();
  consumed_ = 0;
  ended_ = false;
  if (converter_) soxr_clear(converter_);
}

}  // namespace quelp
