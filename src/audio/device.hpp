// Our small audio device layer over alsa-lib: the default output device, its
// supported configurations, and callback-driven output streams.
//
// A stream owns one thread of the layer ("quelp-output") that calls the data
// callback for one period at a time and writes the result to the device. A device
// that does not block on writes (ALSA's null and file devices) is paced to real
// time by the layer, so playback behaves as on hardware. The callbacks run on that
// thread; the data callback must not lock or allocate.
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
  DeviceGone,     // the device is no longer available
  ConfigInvalid,  // the stream's configuration is no longer valid
  Other,          // anything else (a device underrun, an I/O error)
};

struct StreamError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};

// The data callback gets an interleaved buffer of whole frames; its sample type
// chooses the stream's format.
using DataCallback = std::variant<std::function<void(std::span<float>)>, std::function<void(std::span<std::int32_t>)>,
                                  std::function<void(std::span<std::int16_t>)>>;
using ErrorCallback = std::function<void(const StreamError&)>;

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

 private:
  std::string pcm_;
};

class Host {
 public:
  // ALSA's "default" PCM when it can be opened now; none otherwise.
  std::optional<Device> default_output() const;
};

}  // namespace quelp::audio::device
