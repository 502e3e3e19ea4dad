// Our small audio device layer over alsa-lib: the default output device, its
// supported configurations, and callback-driven output streams; and the loopback
// source (what the default output plays) with capture streams for the visualiser.
//
// A stream owns one thread of the layer ("quelp-output", "quelp-input") that
// calls the data callback for one period at a time and writes the result to the
// device or reads it from there. A device that does not block (ALSA's null and
// file devices) is paced to real time by the layer, so playback and capture
// behave as on hardware. The callbacks run on that thread; the data callback must
// not lock or allocate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace quelp::audio::device {

enum class SampleFormat { I8, I16, I24, I32, U8, U16, U32, F32, F64 };
// The format's name in debug form ("F32", "I16", ...).
std::string_view debug_name(SampleFormat format);

// One supported output configuration: a channel count and sample format with the
// rates (Hz) and buffer sizes (frames) the device accepts for them.
struct ConfigRange {
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t min_rate = 0, max_rate = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer;  // min, max frames
};

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  // Frames per callback; none lets the layer pick its default (about 25 ms).
  std::optional<std::uint32_t> buffer_frames;
};

enum class ErrorKind {
  DeviceGone,     // the device is no longer available, or failed in a way no recovery mends
  ConfigInvalid,  // the stream's configuration is no longer valid
  Other,          // anything else (an underrun the output recovered from, a capture that broke)
};

struct StreamError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  int code = 0;  // the layer's error (a negative errno value); `error_text` gives `text` again
};

// The layer's text of a StreamError's code.
std::string error_text(int code);

// What the output thread does after a failed write, from the error (a negative
// errno value as alsa-lib returns it) and whether snd_pcm_recover brought the
// stream back.
enum class WriteAction {
  Retry,     // nothing happened to the stream (EAGAIN, EINTR): write again
  Underrun,  // recovered after an underrun (or another recoverable error): counted, then on
  Resume,    // recovered after a suspend: on, nothing lost worth counting
  Reopen,    // the stream cannot go on (gone, invalid, or not recoverable): reported as a lost device
};
WriteAction classify_write_error(int err, bool recovered);

// The data callback gets an interleaved buffer of whole frames; its sample type
// chooses the stream's format.
using DataCallback = std::variant<std::function<void(std::span<float>)>, std::function<void(std::span<std::int32_t>)>,
                                  std::function<void(std::span<std::int16_t>)>>;
using ErrorCallback = std::function<void(const StreamError&)>;
// The capture's data callback: interleaved f32, whole frames.
using InputCallback = std::function<void(std::span<const float>)>;

// The configuration a device is best driven with.
struct DefaultConfig {
  std::uint16_t channels = 2;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t rate = 48000;
};

class Stream {
 public:
  virtual ~Stream() = default;  // stops the callbacks before returning
  // Starts (or resumes) calling the data callback. Any thread.
  virtual Status play() = 0;
  // Stops calling it; the device keeps its configuration. Any thread.
  virtual Status pause() = 0;
};

class Device {
 public:
  explicit Device(std::string pcm) : pcm_(std::move(pcm)) {}
  // A readable description of the device behind the PCM (its card and PCM names).
  Result<std::string> name() const;
  Result<std::vector<ConfigRange>> supported_output() const;
  // Builds a stream, paused. Errors are the layer's texts.
  Result<std::unique_ptr<Stream>> build_output(const StreamConfig& config, DataCallback data,
                                               ErrorCallback error) const;
  const std::string& pcm() const { return pcm_; }

  // ---- capture devices (from Host::default_loopback) ----
  // Two channels (else one, else the fewest), 32-bit float (else 16-bit, else
  // 32-bit integer, else the first format offered), 48000 Hz (else 44100, else the
  // rate nearest 48000). Errors are the layer's texts.
  Result<DefaultConfig> default_config() const;
  // A capture stream in f32, paused. Errors are the layer's texts.
  Result<std::unique_ptr<Stream>> build_input(const StreamConfig& config, InputCallback data,
                                              ErrorCallback error) const;

 private:
  friend class Host;
  std::string pcm_;
  bool capture_ = false;
  std::shared_ptr<void> config_;  // a local ALSA configuration that defines pcm_, when not the global one
};

class Host {
 public:
  // ALSA's "default" PCM when it can be opened now; none otherwise.
  std::optional<Device> default_output() const;
  // The source that records what the default output plays, never a microphone:
  // the PCM "quelp_loopback" when the ALSA configuration defines one (a snd-aloop
  // capture, a sound server's monitor, a test's file), else the sound server's
  // monitor of its default sink through ALSA's pulse plugin. None when neither can
  // be opened for capture now.
  std::optional<Device> default_loopback() const;
};

}  // namespace quelp::audio::device
