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

#include "audio/decode.hpp"
#include "util/result.hpp"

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

// The registry's factory. Errors (the library's unsupported kind):
// "opus: to nie jest strumień Opus", "opus: strumień bez kanałów",
// "opus: rodzina 0 dopuszcza tylko mono i stereo", "opus: nieobsługiwany układ kanałów",
// "opus: nie znam układu kanałów strumienia", "opus: dekoder odmówił ustawień",
// "opus: dekoder odmówił układu kanałów".
// A packet libopus refuses is a recoverable error "opus: uszkodzona paczka".
Result<std::unique_ptr<decode::Decoder>> make_decoder(const AVCodecParameters& params, AVRational time_base);

}  // namespace quelp::audio::opus
