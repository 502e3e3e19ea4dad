// Our own Opus decoder on libopus, registered in the codec registry in place of
// FFmpeg's (decode.cpp). It serves every container that hands over the Opus
// identification header ("OpusHead") as the codec's extra data (Ogg, Matroska and
// WebM, MP4); without a header it assumes mapping family 0 from the container's
// channel layout.
//
// Output: interleaved f32 at 48000 Hz, channels in ascending position bit (so a
// 5.1 stream comes out front left, front right, centre, LFE, rear left, rear
// right, the order the fold to stereo expects), the header's output gain applied,
// the pre-skip dropped once at the start of the stream, and the end trimmed where
// the container says the last packet is padded.
//
// Timestamps: the demuxers give presentation times in which the pre-skip lies
// before 0 and report the pre-skip as the stream's initial padding; the decoder
// adds that padding back to find a packet's place in the stream. Used only by the
// thread that owns the opened track; allocates nothing per packet.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/decode.hpp"
#include "util/result.hpp"

// libopus's decoder states (opus.h, opus_multistream.h).
struct OpusDecoder;
struct OpusMSDecoder;

namespace quelp::audio::opus {

constexpr std::size_t kMaxFrames = 5760;  // 120 ms at 48 kHz: the longest packet
constexpr std::uint32_t kRate = 48000;

// The identification header, little-endian fields at fixed offsets.
struct Header {
  std::uint8_t channels = 0;
  std::uint16_t pre_skip = 0;  // 48 kHz frames to drop at the start
  std::int16_t gain_q8 = 0;    // output gain in dB, Q7.8
  std::uint8_t family = 0;     // channel mapping family
  std::uint8_t streams = 0;    // family != 0 only
  std::uint8_t coupled = 0;    // family != 0 only
  std::array<std::uint8_t, 255> mapping{};  // family != 0 only: one entry per channel
};

// The header when `extra` holds a usable one: at least 19 bytes starting with the
// magic, and for a family other than 0 at least 21 + channels bytes. None otherwise.
std::optional<Header> parse_header(std::span<const std::uint8_t> extra);

// Linear gain of a Q7.8 dB value.
float linear_gain(std::int16_t gain_q8);

// Output positions of a stream (ascending bits, see decode::Position) for a
// mapping family and channel count; empty when we have no layout for them.
std::vector<decode::Position> positions(std::uint8_t family, std::uint8_t channels);

class OpusDecoder final : public decode::Decoder {
 public:
  // The registry's factory. Errors (the library's unsupported kind):
  // "opus: to nie jest strumień Opus", "opus: strumień bez kanałów",
  // "opus: rodzina 0 dopuszcza tylko mono i stereo", "opus: nieobsługiwany układ
  // kanałów", "opus: nie znam układu kanałów strumienia", "opus: dekoder odmówił
  // ustawień", "opus: dekoder odmówił układu kanałów".
  static Result<std::unique_ptr<decode::Decoder>> try_new(const AVCodecParameters& params, AVRational time_base);
  ~OpusDecoder() override;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  // One packet; a packet libopus refuses (or an empty one) is the recoverable
  // error "opus: uszkodzona paczka". nullptr (the end) gives nothing: libopus
  // holds nothing back.
  decode::DecodeStatus decode(const AVPacket* packet, decode::SampleBuffer& out, std::string& detail) override;
  // After a seek: libopus's state is reset (a failure is ignored).
  void reset() override;
  std::vector<decode::Position> layout() const override { return layout_; }

 private:
  OpusDecoder(AVRational time_base, std::int64_t padding, std::uint8_t channels, std::uint64_t pre_skip, float gain,
              const std::vector<decode::Position>& decoded);
  Status init_single();
  Status init_multi(const Header& h);
  template <std::size_t CH>
  void reorder(const float* src, std::size_t ch, std::size_t frames, float* dst) const;

  AVRational time_base_;
  std::int64_t padding_;     // 48 kHz frames the demuxer placed before timestamp 0
  int channels_;
  std::uint64_t pre_skip_;   // 48 kHz frames to drop at the start of the stream
  float gain_;               // linear output gain
  std::vector<float> pcm_;   // interleaved scratch for kMaxFrames, in decoded order
  std::vector<std::size_t> order_;         // output channel -> decoded channel
  std::vector<decode::Position> layout_;   // output positions, ascending
  ::OpusDecoder* single_ = nullptr;        // family 0
  ::OpusMSDecoder* multi_ = nullptr;       // family 1
  // Where the next packet starts when it carries no timestamp: known from the
  // start of the stream until a reset.
  std::optional<std::int64_t> expected_ = 0;
};

}  // namespace quelp::audio::opus
