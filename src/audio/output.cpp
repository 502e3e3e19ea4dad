/*
 * Fills the device's buffers from the sample ring, applying equaliser, smoothed gain, volume and
 * balance on the way, and also chooses the stream configuration those buffers use. A fill call
 * first answers a pending flush, then a pause, and only then takes samples. What must last between
 * calls lives in CallbackState, while settings, counters and the end-of-track flags pass through
 * the atomics of Shared. Each processed frame also leaves one mono value in the analysis ring.
 */
#include "audio/output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "audio/shared.hpp"

namespace quelp::audio::output {
namespace {

constexpr float kEpsilon = 1.0f / 8388608.0f;  // 2^-23
// About -60 dB relative to full scale.
constexpr float kQuiet = 0.001f;
// Also the size of the scratch buffer in frames, so a single pop must never ask for more.
constexpr std::size_t kChunkFrames = 4096;
constexpr device::SampleFormat kPreferred[] = {device::SampleFormat::F32, device::SampleFormat::I32,
                                               device::SampleFormat::I16};

// Filters ringing down after loud audio reach denormal numbers, which x86 handles
// a hundred times slower; the callback flushes them to zero while it runs.
class DenormalGuard {
 public:
  DenormalGuard() {
#if defined(__SSE__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
  }
  ~DenormalGuard() {
#if defined(__SSE__)
    // The control register belongs to the thread, so its former value is put back for whatever
    // runs there after the callback.
    _mm_setcsr(saved_);
#endif
  }

 private:
  unsigned saved_ = 0;
};

std::optional<std::uint32_t> buffer_for(const device::ConfigRange& r, std::uint32_t rate) {
  if (!r.buffer) return std::nullopt;
  // Aims at 50 ms, 2400 frames at 48000 Hz, within the device's range. The inner max keeps the
  // bounds in order, as clamp requires, even if the range is reversed.
  return std::clamp(rate / 20, r.buffer->first, std::max(r.buffer->first, r.buffer->second));
}

// The pointer argument only selects the overload by its type; it is passed as null and never read.
struct Convert {
  static float to(float v, float*) { return v; }
  static std::int32_t to(float v, std::int32_t*) { return to_i32(v); }
  static std::int16_t to(float v, std::int16_t*) { return to_i16(v); }
};

template <class T>
void silence(std::span<T> out, std::size_t from) {
  std::fill(out.begin() + std::ptrdiff_t(std::min(from, out.size())), out.end(), T(0));
}

// One body for the three sample formats. Each path writes the whole of `out`, since whatever
// frames do not cover is filled with zeros.
template <class T>
void fill_impl(std::span<T> out, CallbackState& st) {
  DenormalGuard denormals;
  Shared& sh = *st.shared;
  const std::size_t ch = std::max<std::size_t>(st.channels, 1);

  // A seek asked for the ring to be emptied (also while paused).
  const std::uint64_t request = sh.flush_request.load(std::memory_order_acquire);
  if (request != sh.flush_ack.load(std::memory_order_relaxed)) {
    st.consumer.clear();
    // Acknowledged only after the clear, with release order, so a thread that reads the new number
    // with acquire order also sees the ring emptied. Dropping `primed` keeps the refill after a
    // seek from being counted as an underrun.
    sh.flush_ack.store(request, std::memory_order_release);
    st.primed = false;
    silence(out, 0);
    return;
  }
  // Paused.
  if (!sh.playing.load(std::memory_order_acquire)) {
    // Nothing is popped or counted here, so playback resumes at the same sample.
    silence(out, 0);
    return;
  }
  const std::size_t wanted = out.size() / ch;

  // The neutral test and this call's constants.
  const float volume = sh.volume.load();
  const float balance = sh.balance.load();
  const float gain = sh.gain.load();
  const bool eq_flat = !sh.eq.on() || sh.eq.flat();
  // A gain of 0 stands for "none set" and is treated as 1.
  const bool neutral = std::fabs(volume - 1.0f) < kEpsilon && std::fabs(balance - 0.5f) < kEpsilon &&
                       (gain == 0.0f || std::fabs(gain - 1.0f) < kEpsilon) && eq_flat;
  // Constant-power panning scaled to 1 at the centre: balance 0.5 gives 0.7071 * 1.4142 = 1 on
  // both sides, balance 0 gives 1.414 left and 0 right.
  const float angle = std::numbers::pi_v<float> / 2.0f * balance;
  const float sine = std::sin(angle), cosine = std::cos(angle);
  const float sqrt2 = std::numbers::sqrt2_v<float>;
  const float left_pan = cosine * sqrt2, right_pan = sine * sqrt2;
  const bool active = st.cascade.sync(sh.eq);
  const float target = gain == 0.0f ? 1.0f : gain;
  const std::uint32_t rate = sh.sample_rate.load(std::memory_order_relaxed);
  // A time constant of 50 ms: at 48000 Hz alpha is about 1/2400, so the gain covers some 63 % of a
  // step in 2400 frames instead of jumping.
  const float alpha = 1.0f - std::exp(-1.0f / (float(std::max<std::uint32_t>(rate, 1)) * 0.05f));

  // What the ring holds for this call.
  const std::size_t ring_ch = st.upmix ? 1 : ch;
  const std::size_t available = st.consumer.size() / ring_ch;
  std::size_t n = std::min(available, wanted);
  // The margin above 1 lets the centred balance pass despite rounding.
  const bool clip = target > 1.0f || std::max(sine, cosine) * sqrt2 > 1.000001f || active;
  const bool stereo = ch == 2;
  const std::size_t filtered = st.cascade.channels();

  // The frames.
  std::uint64_t quiet = sh.quiet_frames.load(std::memory_order_relaxed);
  std::uint64_t pos = sh.ring_pos.load(std::memory_order_relaxed);
  float g = st.smoothed_gain;
  T* dst = out.data();
  std::size_t done = 0;
  while (done < n) {
    // The decoder may have taken back part of what was counted above.
    const std::size_t ask = std::min(n - done, kChunkFrames) * ring_ch;
    const std::size_t k = st.consumer.pop(std::span<float>(st.scratch.data(), ask)) / ring_ch;
    if (k == 0) {
      // `n` is lowered to what was really taken, because the played count and the silence after
      // the loop both rely on it.
      n = done;
      break;
    }
    const float* src = st.scratch.data();
    for (std::size_t f = 0; f < k; ++f) {
      float mag = 0.0f, analysis;
      if (st.upmix) {
        const float x = *src++;
        float y = active && filtered > 0 ? st.cascade.process(0, x) : x;
        // The smoothing advances on the neutral path too, so the gain is already near its target
        // when another setting ends neutrality.
        g += (target - g) * alpha;
        float left, right;
        if (neutral) {
          left = right = y;
        } else {
          const float s = g * volume * y;
          left = s * left_pan;
          right = s * right_pan;
          if (clip) {
            left = std::clamp(left, -1.0f, 1.0f);
            right = std::clamp(right, -1.0f, 1.0f);
          }
        }
        dst[0] = Convert::to(left, static_cast<T*>(nullptr));
        if (ch > 1) dst[1] = Convert::to(right, static_cast<T*>(nullptr));
        for (std::size_t c = 2; c < ch; ++c) dst[c] = T(0);
        // Measured after the equaliser but before gain, volume and balance, so turning the volume
        // down does not look like silence in the track.
        mag = std::fabs(y);
        analysis = (left + right) * 0.5f;
      } else {
        g += (target - g) * alpha;
        float sum = 0.0f;
        for (std::size_t c = 0; c < ch; ++c) {
          const float x = *src++;
          const float y = active && c < filtered ? st.cascade.process(c, x) : x;
          float v = y;
          if (!neutral) {
            v = g * volume * y;
            if (stereo) v *= c == 0 ? left_pan : right_pan;
            if (clip) v = std::clamp(v, -1.0f, 1.0f);
          }
          dst[c] = Convert::to(v, static_cast<T*>(nullptr));
          const float a = std::fabs(y);
          if (a > mag) mag = a;  // a NaN is passed over
          sum += v;
        }
        analysis = sum / float(ch);
      }
      sh.ring[pos % Shared::kRingCells].store(analysis);
      ++pos;
      // One louder frame restarts the run, which otherwise continues across calls through
      // quiet_frames.
      quiet = mag < kQuiet ? quiet + 1 : 0;
      dst += ch;
    }
    done += k;
  }
  st.smoothed_gain = g;
  sh.ring_pos.store(pos, std::memory_order_relaxed);
  sh.quiet_frames.store(quiet, std::memory_order_relaxed);

  // Count what went out.
  sh.played.fetch_add(n, std::memory_order_relaxed);

  // Twelve seconds of quiet output end the track when skipping silence.
  if (sh.skip_silence.load(std::memory_order_relaxed) && rate != 0 && quiet >= std::uint64_t(rate) * 12) {
    sh.playing.store(false);
    sh.finished.store(true);
    silence(out, n * ch);
    return;
  }
  // The end of the track, or an underrun.
  if (n < wanted) {
    silence(out, n * ch);
    // Less than one whole frame left counts as empty. If the ring still holds a frame, the track
    // is not over and a later call plays it.
    if (sh.eof.load(std::memory_order_acquire) && st.consumer.size() < ring_ch) {
      sh.playing.store(false);
      sh.finished.store(true);
    } else if (st.primed) {
      // Counted only once a call has been served in full since the last flush.
      sh.underruns.fetch_add(1, std::memory_order_relaxed);
    }
  } else if (n > 0) {
    st.primed = true;
  }
}

}  // namespace

// In exact mode the first range containing the rate wins, tried in order of channel layout, then
// format, then the device's own listing. In nearest mode all are compared by distance: 96000
// wanted against a range of 44100 to 48000 gives 48000, at a distance of 48000.
std::optional<Choice> pick(std::span<const device::ConfigRange> ranges, std::uint16_t wanted, std::uint32_t rate,
                           bool nearest) {
  struct Candidate {
    std::uint16_t channels;
    bool upmix;
  };
  Candidate candidates[2] = {{wanted, false}, {0, false}};
  std::size_t count = 1;
  if (wanted == 1) {
    // Mono may fall back to a stereo configuration, which the callback then fills from the single
    // channel.
    candidates[1] = {2, true};
    count = 2;
  }
  std::optional<Choice> best;
  std::uint64_t best_distance = 0;
  for (std::size_t ci = 0; ci < count; ++ci) {
    for (auto format : kPreferred) {
      for (const auto& r : ranges) {
        if (r.channels != candidates[ci].channels || r.format != format) continue;
        if (!nearest) {
          if (r.min_rate <= rate && rate <= r.max_rate)
            return Choice{buffer_for(r, rate), rate, r.channels, candidates[ci].upmix, format};
          continue;
        }
        const std::uint32_t use = std::clamp(rate, r.min_rate, std::max(r.min_rate, r.max_rate));
        const std::uint64_t distance = use > rate ? use - rate : rate - use;
        // Only a strictly smaller distance replaces the choice, so ties keep the earlier
        // candidate: true mono before upmix, and F32 before the integer formats.
        if (!best || distance < best_distance) {
          best = Choice{buffer_for(r, use), use, r.channels, candidates[ci].upmix, format};
          best_distance = distance;
        }
      }
    }
  }
  return best;
}

// A channel count of 0 is raised to 1, since the callback divides by it. With upmix, filters and
// scratch are sized for the one channel in the ring, not for the device's channels.
CallbackState::CallbackState(ring::Consumer consumer_, std::shared_ptr<Shared> shared_, std::size_t channels_,
                             bool upmix_)
    : cascade(upmix_ ? 1 : std::max<std::size_t>(channels_, 1)),
      consumer(std::move(consumer_)),
      shared(std::move(shared_)),
      channels(std::max<std::size_t>(channels_, 1)),
      upmix(upmix_),
      scratch(kChunkFrames * (upmix_ ? 1 : std::max<std::size_t>(channels_, 1))) {}

void fill(std::span<float> out, CallbackState& state) { fill_impl(out, state); }
void fill(std::span<std::int32_t> out, CallbackState& state) { fill_impl(out, state); }
void fill(std::span<std::int16_t> out, CallbackState& state) { fill_impl(out, state); }

void on_stream_error(Shared& shared, const device::StreamError& error) {
  if (error.kind == device::ErrorKind::DeviceGone || error.kind == device::ErrorKind::ConfigInvalid) {
    // The code is stored before the flag, so a thread that sees device_lost set finds the matching
    // code.
    shared.device_error.store(error.code);
    shared.device_lost.store(true);
  }
  // Errors of other kinds leave the device flags alone, but they too add to the underrun count.
  shared.underruns.fetch_add(1);
  std::fprintf(stderr, "błąd strumienia audio: %s\n", error.text.c_str());
  std::fflush(stderr);
}

}  // namespace quelp::audio::output
