// Decoding: files into interleaved 32-bit float samples.
//
//   open        opens and probes a local regular file through FFmpeg (our own I/O, no
//               nested opens), picks the audio track, builds its decoder from the
//               codec registry and describes it as a TrackInfo
//   OpenedTrack one opened file, owned by one thread at a time: packets, decoding,
//               folding of 3+ channels to stereo, seeking
//   Registry    the process-wide codec registry: FFmpeg's decoders by default; a
//               codec registered by the program (our Opus decoder) replaces FFmpeg's
//   spawn       the decoder thread of one playing track (see decode_thread.cpp)
//
// Positions are source frames (the file's own rate) unless stated otherwise.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/channel.hpp"
#include "audio/ring.hpp"
#include "audio/views.hpp"
#include "quelp_shared/resample.hpp"
#include "util/result.hpp"

namespace quelp::audio {
struct Shared;
}

namespace quelp::audio::decode {

// Channel positions: bits 0..17 are those of the WAVE_FORMAT_EXTENSIBLE mask, 18..25
// extend it (rear left/right of centre, front left/right wide, front left/centre/right
// high, second LFE). -1 marks a channel with no position of these.
using Position = int;

// A decoded block: interleaved f32 with `channels` samples per frame.
struct SampleBuffer {
  std::vector<float> data;
  std::size_t channels = 0;
  // Timestamp of the first sample in the stream's time base, as the decoder gave it.
  std::optional<std::int64_t> timestamp;
  // Source frame of the first sample (set by OpenedTrack::decode from the timestamp).
  std::optional<std::uint64_t> position;
  std::size_t frames() const { return channels ? data.size() / channels : 0; }
  void clear() {
    data.clear();
    timestamp.reset();
    position.reset();
  }
};

enum class DecodeStatus {
  Ok,           // `out` holds the packet's samples (possibly none)
  Recoverable,  // a damaged packet: skip it and go on
  Fatal,        // the stream cannot be decoded further
};

// One stream's decoder. Built by the registry, used by the thread that owns the track.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes one packet into `out` (replaced). nullptr asks for what the decoder
  // still holds at the end of the stream. `detail` receives the error text.
  virtual DecodeStatus decode(const AVPacket* packet, SampleBuffer& out, std::string& detail) = 0;
  // Forgets the decoding history (after a seek).
  virtual void reset() = 0;
  // Positions of the channels of the current output, in interleaving order; empty
  // when the decoder does not know them yet.
  virtual std::vector<Position> layout() const = 0;
};

// Builds a decoder for a stream; the error is the library's text.
using Factory = std::function<Result<std::unique_ptr<Decoder>>(const AVCodecParameters& params, AVRational time_base)>;

class Registry {
 public:
  // A codec of the program's own; replaces the library's decoder for that id.
  void add(AVCodecID id, std::string short_name, Factory factory);
  // The codec's short name; "nieznany" when neither we nor the library describe it.
  std::string name(AVCodecID id) const;
  Result<std::unique_ptr<Decoder>> make(const AVCodecParameters& params, AVRational time_base) const;

 private:
  struct Entry {
    std::string name;
    Factory factory;
  };
  std::map<int, Entry> own_;
};

// The registry, built once on first use and read-only afterwards.
const Registry& registry();

// FFmpeg's own decoder for a stream (the registry's default).
Result<std::unique_ptr<Decoder>> make_ffmpeg_decoder(const AVCodecParameters& params, AVRational time_base);

// Per-source-channel (left, right) gains that fold 3+ channels into stereo.
struct Downmix {
  std::vector<std::pair<float, float>> gains;
};
// The fold for channels at `positions` (in interleaving order), scaled so that
// neither side's gains sum above 1.
Downmix make_downmix(std::span<const Position> positions);

// Positions of FFmpeg's layout, in its interleaving order; an unspecified layout
// with a channel count takes the default layout for that count.
std::vector<Position> positions_of(const AVChannelLayout& layout);

// ---- the container reader: every FFmpeg input is opened here ----

// The read under an input; empty means read(2). Tests put a failing one here.
using ReadFn = std::function<long(int fd, void* buf, std::size_t size)>;

// A demuxer on a local regular file through our own I/O: FFmpeg opens nothing
// itself (no nested opens, protocols limited to "file").
struct Input {
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  int fd = -1;
  std::uint64_t left = UINT64_MAX;  // bytes the current step may still read
  int read_error = 0;               // errno of the last failed read, 0 when none
  ReadFn read;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;  // opened, stream parameters looked up
};

struct InputError {
  enum Kind { File, Format } kind;  // the file cannot be opened / the container is not recognised
  std::string detail;               // the system's or the library's text
};

// Opens `path` (a regular file only), probes the container with the extension as
// hint and looks up the streams' parameters.
std::expected<std::unique_ptr<Input>, InputError> open_input(const std::string& path, ReadFn read = {});
// The next packet of any stream, within the per-packet read budget; FFmpeg's code.
int next_packet(Input& in, AVPacket* packet);
// FFmpeg's text for an error code.
std::string error_text(int err);

class OpenedTrack {
 public:
  OpenedTrack(const OpenedTrack&) = delete;
  OpenedTrack& operator=(const OpenedTrack&) = delete;
  OpenedTrack(OpenedTrack&&) noexcept;
  OpenedTrack& operator=(OpenedTrack&&) noexcept;
  ~OpenedTrack();  // closes the file

  const TrackInfo& info() const { return info_; }
  int track_id() const { return track_; }
  AVRational time_base() const { return time_base_; }
  // Channels of the decoder's output before folding.
  std::size_t source_channels() const { return source_channels_; }

  // Reads the next packet of the file (of any track). The error is the library's
  // text; the end of the stream is an error too ("koniec strumienia").
  Status read_packet();
  // The stream and timestamp (time-base units) of the packet last read.
  int packet_track() const;
  std::optional<std::int64_t> packet_timestamp() const;
  // The source frame of a timestamp, through the time base (rounded, saturated),
  // counted from the stream's start time.
  std::uint64_t frame_of(std::int64_t timestamp) const;

  // Decodes the packet last read (or, with `end` true, drains the decoder at the
  // end of the stream) into `buffer`. After a seek, samples before the target are
  // dropped so playback starts at the requested frame.
  DecodeStatus decode(SampleBuffer& buffer, std::string& detail, bool end = false);

  // The interleaved samples of `buffer` in the channels the track delivers: folded
  // through the downmix when the file has 3+ channels (a trailing partial frame is
  // dropped), else `buffer` itself. Valid until the next call.
  std::span<const float> samples(const SampleBuffer& buffer);

  // Seeks to a source frame and resets the decoder. A failure is printed on
  // standard error and decoding goes on from wherever the reader stands.
  void seek(std::uint64_t frame);

  struct Parts;  // FFmpeg state (decode.cpp)

 private:
  friend Result<OpenedTrack> open(const std::string& path);
  OpenedTrack();

  TrackInfo info_;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<Decoder> decoder_;
  std::optional<Downmix> downmix_;
  std::vector<float> out_;
  AVRational time_base_{0, 1};
  std::int64_t start_ = 0;  // the stream's start time in time-base units
  std::uint64_t preroll_ = 0;  // frames decoded before a seek target so lossy decoders settle
  int track_ = -1;
  std::size_t source_channels_ = 0;
  std::optional<std::uint64_t> discard_before_;
};

// Opens and probes `path` on the caller's thread. Errors:
// "nie mogę otworzyć {path}: {system error}", "nieznany format {path}: {library error}",
// "plik nie zawiera ścieżki dźwiękowej", "plik nie podaje częstotliwości próbkowania",
// "brak dekodera dla tego strumienia: {library error}", "plik nie podaje układu kanałów".
Result<OpenedTrack> open(const std::string& path);

// ---- the decoder thread ----

struct DecoderCmd {
  enum class Kind { Wake, Seek, Stop } kind = Kind::Wake;
  std::uint64_t frame = 0;  // Seek: source frame
  chan::Sender<bool> ack;   // Seek: answered once the ring was flushed
};

using CommandSender = chan::Sender<DecoderCmd>;
using CommandReceiver = chan::Receiver<DecoderCmd>;

enum class WaitMode { Poll = 0, Short = 1, Forever = 2 };  // no wait, at most 20 ms, no limit

// The next command in `mode`: a command, none, or the closure of the channel.
chan::Recv next_command(CommandReceiver& commands, WaitMode mode, std::optional<DecoderCmd>& out);

// A lead as samples at the device rate and channel count of `shared` (saturated).
std::size_t lead_samples(std::chrono::nanoseconds lead, const Shared& shared);

// How many more samples the decoder may put into the ring under the installed
// hook's lead limit (SIZE_MAX: no limit).
std::size_t fill_limit(const ring::Producer& producer, const Shared& shared);

// Starts the decoder thread of one track; it ends on Stop or when `commands` closes.
std::thread spawn(OpenedTrack track, std::optional<Resample> resampler, CommandReceiver commands,
                  std::shared_ptr<Shared> shared, ring::Producer producer);

}  // namespace quelp::audio::decode
