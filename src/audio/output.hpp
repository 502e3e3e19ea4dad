// The output side: choosing how the device is driven for a track (`pick`) and the
// real-time callback (`fill`) that the device layer calls on its stream thread.
//
// `fill` takes decoded samples from the sample ring, applies the equaliser, the
// level-match gain, volume and balance, clips when needed, converts to the device
// format, feeds the analysis ring, counts quiet output for silence skipping, and
// detects the end of the track and underruns. It takes no lock, allocates nothing
// and reads `Shared` through atomics only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/device.hpp"
#include "audio/eq.hpp"
#include "audio/ring.hpp"

namespace quelp::audio {
struct Shared;
}

namespace quelp::audio::output {

struct Choice {
  std::optional<std::uint32_t> buffer;  // frames per callback; none = the device default
  std::uint32_t rate = 0;               // Hz
  std::uint16_t channels = 0;
  bool upmix = false;                   // a mono track on a two-channel device
  device::SampleFormat format = device::SampleFormat::F32;
};

// The configuration for a track delivering `wanted` channels at `rate` Hz: exact
// mode takes the first range containing the rate; nearest mode the range whose
// clamped rate is nearest. Preference: fewer channels first for mono (1, then 2
// with upmix), then f32, i32, i16; ranges of other formats are never chosen.
std::optional<Choice> pick(std::span<const device::ConfigRange> ranges, std::uint16_t wanted, std::uint32_t rate,
                           bool nearest);

// The callback's own state, made with the stream and owned by its callback.
struct CallbackState {
  CallbackState(ring::Consumer consumer, std::shared_ptr<Shared> shared, std::size_t channels, bool upmix);

  Cascade cascade;           // one filter memory per ring channel (one when upmixing)
  ring::Consumer consumer;   // the sample ring's consuming end
  std::shared_ptr<Shared> shared;
  std::size_t channels;      // device channels
  float smoothed_gain = 1.0f;
  bool upmix;
  // Whether the ring has served a whole callback since the stream opened or the
  // last flush: an empty ring before that is the ring filling, not an underrun.
  bool primed = false;
  std::vector<float> scratch;  // ring samples of one chunk, allocated here, never in the callback
};

// One callback: fills `out` (interleaved, whole frames of `state.channels`).
void fill(std::span<float> out, CallbackState& state);
void fill(std::span<std::int32_t> out, CallbackState& state);
void fill(std::span<std::int16_t> out, CallbackState& state);

// The stream's error callback: counts an underrun, prints the error on standard
// error, and hands a vanished device or an invalid stream to quelp-audio.
void on_stream_error(Shared& shared, const device::StreamError& error);

// The device format conversions.
inline std::int32_t to_i32(float v) {
  if (!(v == v)) return 0;
  const double x = double(v) * 2147483648.0;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  return std::int32_t(x);
}
inline std::int16_t to_i16(float v) {
  float x = v * 32768.0f;
  if (!(x == x)) return 0;
  if (x > 32767.0f) x = 32767.0f;
  if (x < -32768.0f) x = -32768.0f;
  return std::int16_t(x);
}

}  // namespace quelp::audio::output
