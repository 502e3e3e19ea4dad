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

soxr_quality_spec_t quality_spec() { return soxr_quality_spec(SOXR_HQ, 0); }

}  // namespace

Resample::Recipe Resample::recipe() {
  const soxr_quality_spec_t q = quality_spec();
  return {q.precision, q.passband_end};
}

std::expected<Resample, std::string> Resample::create(std::uint32_t from, std::uint32_t to, std::uint16_t channels) {
  Resample r;
  r.channels_ = channels == 0 ? 1 : channels;
  r.from_ = from;
  r.to_ = to;
  if (from == 0 || to == 0) return std::unexpected(fmt_create_error(from, to, "częstotliwość 0 Hz"));
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = quality_spec();
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // no helper threads: the decoder thread is enough
  r.converter_ = soxr_create(double(from), double(to), unsigned(r.channels_), &err, &io, &quality, &runtime);
  if (err || !r.converter_) return std::unexpected(fmt_create_error(from, to, err ? err : "soxr_create"));
  r.pending_.reserve(2 * kChunkFrames * r.channels_);
  // Room for the largest output of one chunk and what the converter held back.
  r.output_frames_ = std::size_t(std::ceil(double(kChunkFrames) * to / from)) + 64;
  return r;
}

Resample::Resample(Resample&& o) noexcept { *this = std::move(o); }

Resample& Resample::operator=(Resample&& o) noexcept {
  if (this != &o) {
    if (converter_) soxr_delete(converter_);
    converter_ = std::exchange(o.converter_, nullptr);
    pending_ = std::move(o.pending_);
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
  // The output goes straight into `out`, sized for what `frames` can give plus
  // what the converter held back; one call takes all the input, further calls
  // only collect output that did not fit.
  std::size_t done_in = 0;
  const std::size_t room = in ? std::size_t(std::ceil(double(frames) * to_ / from_)) + 64 : output_frames_;
  do {
    const std::size_t at = out.size();
    out.resize(at + room * channels_);
    std::size_t idone = 0, odone = 0;
    const float* src = in ? in + done_in * channels_ : nullptr;
    soxr_error_t err = soxr_process(converter_, src, in ? frames - done_in : 0, &idone, out.data() + at, room, &odone);
    out.resize(at + odone * channels_);
    if (err) return process_error(err);
    done_in += idone;
    if (in && odone < room && done_in >= frames) break;
    if (!in && odone == 0) break;
  } while (true);
  return {};
}

std::expected<void, std::string> Resample::push(std::span<const float> input, std::vector<float>& out) {
  if (ended_) reset();
  const std::size_t chunk = kChunkFrames * channels_;
  // Fewer than a chunk wait in pending_. The first chunk is topped up from the
  // input; the rest of the whole chunks go to the converter in one call, straight
  // from the input (its output does not depend on how the input is split).
  std::size_t used = 0;
  if (!pending_.empty()) {
    used = std::min(chunk - pending_.size(), input.size());
    pending_.insert(pending_.end(), input.begin(), input.begin() + std::ptrdiff_t(used));
    if (pending_.size() < chunk) return {};
    if (auto r = convert(pending_.data(), kChunkFrames, out); !r) return r;
    pending_.clear();
  }
  const std::size_t whole = (input.size() - used) / chunk;
  if (whole > 0) {
    if (auto r = convert(input.data() + used, whole * kChunkFrames, out); !r) return r;
    used += whole * chunk;
  }
  pending_.insert(pending_.end(), input.begin() + std::ptrdiff_t(used), input.end());
  return {};
}

std::expected<void, std::string> Resample::flush(std::vector<float>& out) {
  if (ended_) return {};
  std::size_t frames = pending_.size() / channels_;
  if (frames > 0) {
    if (auto r = convert(pending_.data(), frames, out); !r) return r;
  }
  pending_.clear();
  ended_ = true;
  return convert(nullptr, 0, out);
}

void Resample::reset() {
  pending_.clear();
  ended_ = false;
  if (converter_) soxr_clear(converter_);
}

}  // namespace quelp
