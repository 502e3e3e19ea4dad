// The Opus decoder on libopus.
#include "audio/opus.hpp"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <opus.h>
#include <opus_multistream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace quelp::audio::opus {
namespace {

constexpr const char* kCorrupt = "opus: uszkodzona paczka";

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

// a + b without overflow (timestamps of a damaged file may be anything).
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which limit to saturate to.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The decoded channel order of family 1 (the Vorbis order) as positions.
constexpr decode::Position FL = 0, FR = 1, FC = 2, LFE = 3, RL = 4, RR = 5, RC = 8, SL = 9, SR = 10;
const std::vector<decode::Position>& vorbis_order(std::uint8_t channels) {
  // Indexed by channel count, each list in the order libopus delivers: with 6 channels the second
  // decoded sample is the centre. The tables are static because the function returns a reference
  // to them.
  static const std::vector<decode::Position> kOrders[9] = {
      {},
      {FC},
      {FL, FR},
      {FL, FC, FR},
      {FL, FR, RL, RR},
      {FL, FC, FR, RL, RR},
      {FL, FC, FR, RL, RR, LFE},
      {FL, FC, FR, SL, SR, RC, LFE},
      {FL, FC, FR, SL, SR, RL, RR, LFE},
  };
  static const std::vector<decode::Position> kNone;
  return channels <= 8 ? kOrders[channels] : kNone;
}

// Decoded channel positions for the family; empty when there is no layout.
std::vector<decode::Position> decoded_positions(std::uint8_t family, std::uint8_t channels) {
  if (family == 0) {
    // Mono of family 0 is placed at front left, while mono of family 1 is placed at the centre.
    if (channels == 1) return {FL};
    if (channels == 2) return {FL, FR};
    return {};
  }
  if (family == 1) return vorbis_order(channels);
  return {};
}

}  // namespace

std::optional<Header> parse_header(std::span<const std::uint8_t> extra) {
  // The size is tested first, so the magic and the fixed fields up to byte 18 can be read without
  // further checks.
  if (extra.size() < 19 || std::memcmp(extra.data(), "OpusHead", 8) != 0) return std::nullopt;
  Header h;
  h.channels = extra[9];
  h.pre_skip = le16(&extra[10]);
  // The cast restores the sign: bytes 00 FF give -256, which is -1 dB.
  h.gain_q8 = std::int16_t(le16(&extra[16]));
  h.family = extra[18];
  if (h.family != 0) {
    // The mapping follows byte 20 with one byte per channel, so 6 channels need 27 bytes. The
    // array has room for 255 entries, the most an 8-bit count can ask for.
    if (extra.size() < 21 + std::size_t(h.channels)) return std::nullopt;
    h.streams = extra[19];
    h.coupled = extra[20];
    std::copy_n(extra.begin() + 21, h.channels, h.mapping.begin());
  }
  return h;
}

// Expects at least `channels` entries in `decoded`, which try_new makes sure of before
// constructing. No libopus state exists yet: one of the two init methods must succeed before
// decode is called.
OpusDecoder::OpusDecoder(AVRational time_base, std::int64_t padding, std::uint8_t channels, std::uint64_t pre_skip,
                         float gain, const std::vector<decode::Position>& decoded)
    : time_base_(time_base),
      padding_(padding),
      channels_(channels),
      pre_skip_(pre_skip),
      gain_(gain),
      pcm_(kMaxFrames * channels) {
  // Output channel k is the decoded channel with the k-th smallest position.
  order_.resize(channels);
  // Six channels decoded as FL, FC, FR, RL, RR, LFE have positions 0, 2, 1, 4, 5, 3. Sorting the
  // indices by position gives order_ = 0, 2, 1, 5, 3, 4 and layout_ = 0 to 5.
  std::iota(order_.begin(), order_.end(), std::size_t(0));
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return decoded[a] < decoded[b]; });
  for (std::size_t k = 0; k < order_.size(); ++k) layout_.push_back(decoded[order_[k]]);
}

OpusDecoder::~OpusDecoder() {
  // At most one of the two states was created, and neither if its init failed, hence the separate
  // tests.
  if (single_) opus_decoder_destroy(single_);
  if (multi_) opus_multistream_decoder_destroy(multi_);
}

Status OpusDecoder::init_single() {
  int err = OPUS_OK;
  single_ = opus_decoder_create(opus_int32(kRate), channels_, &err);
  if (err != OPUS_OK || !single_) return fail("opus: dekoder odmówił ustawień");
  return {};
}

Status OpusDecoder::init_multi(const Header& h) {
  int err = OPUS_OK;
  // Stream counts and mapping go in just as the header gave them; libopus checks that they fit
  // together, and its refusal becomes the error below.
  multi_ = opus_multistream_decoder_create(opus_int32(kRate), channels_, h.streams, h.coupled, h.mapping.data(), &err);
  if (err != OPUS_OK || !multi_) return fail("opus: dekoder odmówił układu kanałów");
  return {};
}

// Decodes into pcm_, works out where the packet lies in the stream, cuts the pre-skip off the
// front and the padding off the end, and copies the rest reordered into `out`. `out` is emptied
// first, so it holds no samples after an error or at the end of the stream.
decode::DecodeStatus OpusDecoder::decode(const AVPacket* packet, decode::SampleBuffer& out, std::string& detail) {
  out.clear();
  out.channels = channels_;
  if (!packet) return decode::DecodeStatus::Ok;  // libopus holds nothing back
  // An empty packet would make libopus conceal a lost one (up to 120 ms of
  // invented sound): skip it like a damaged one.
  if (packet->size <= 0 || !packet->data) {
    detail = kCorrupt;
    return decode::DecodeStatus::Recoverable;
  }
  const int n = single_ ? opus_decode_float(single_, packet->data, packet->size, pcm_.data(), int(kMaxFrames), 0)
                        : opus_multistream_decode_float(multi_, packet->data, packet->size, pcm_.data(),
                                                        int(kMaxFrames), 0);
  if (n < 0) {
    detail = kCorrupt;
    // The length of the refused packet is unknown, so the count is lost. Until a timestamp
    // arrives, packets without one are kept whole, with nothing trimmed from the front.
    expected_.reset();
    return decode::DecodeStatus::Recoverable;
  }
  const std::size_t frames = std::min<std::size_t>(std::size_t(n), kMaxFrames);

  // The packet's place in the stream, counted in 48 kHz frames from the first
  // frame of the pre-skip.
  std::optional<std::int64_t> pts;
  if (packet->pts != AV_NOPTS_VALUE)
    pts = packet->pts;
  else if (packet->dts != AV_NOPTS_VALUE)
    pts = packet->dts;
  // The running count serves only when the packet has no timestamp or the time base is unusable.
  std::optional<std::int64_t> at = expected_;
  if (pts && time_base_.den > 0 && time_base_.num > 0)
    at = add(av_rescale_q(*pts, time_base_, AVRational{1, int(kRate)}), padding_);
  // With a pre-skip and padding of 312 and a first packet of 960 frames stamped -312 in 1/48000
  // units, `at` is 0, so 312 frames are trimmed and 648 kept. The next packet starts at 960, past
  // the pre-skip, and loses nothing.
  std::size_t trim = 0;
  if (at && *at < std::int64_t(pre_skip_)) {
    // A place before 0 counts as 0, which keeps the unsigned subtraction from wrapping. A packet
    // shorter than the remaining pre-skip is dropped whole, and the following one continues the
    // trim.
    const std::uint64_t into = *at > 0 ? std::uint64_t(*at) : 0;
    trim = std::size_t(std::min<std::uint64_t>(frames, pre_skip_ - into));
  }
  // Advances by all decoded frames, trimmed ones included, because places are counted from the
  // start of the pre-skip.
  expected_ = at ? std::optional<std::int64_t>(add(*at, std::int64_t(frames))) : std::nullopt;

  // The container's padding after the end of the stream (on its last packet).
  std::size_t end = 0;
  std::size_t side_size = 0;
  if (const std::uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &side_size);
      side && side_size >= 10) {
    // Bytes 4 to 7 hold the little-endian count of frames to discard at the end. The count is
    // capped by what the front trim left, so `kept` cannot go below 0.
    const std::uint32_t discard = std::uint32_t(side[4]) | (std::uint32_t(side[5]) << 8) |
                                  (std::uint32_t(side[6]) << 16) | (std::uint32_t(side[7]) << 24);
    end = std::min<std::size_t>(discard, frames - trim);
  }

  const std::size_t kept = frames - trim - end;
  const std::size_t ch = channels_;
  out.data.resize(kept * ch);
  const float* src = pcm_.data() + trim * ch;
  // The listed channel counts get a loop of fixed size; the others, such as 3 or 5, take the one
  // that reads the count at run time.
  switch (ch) {
    case 1: reorder<1>(src, ch, kept, out.data.data()); break;
    case 2: reorder<2>(src, ch, kept, out.data.data()); break;
    case 6: reorder<6>(src, ch, kept, out.data.data()); break;
    case 8: reorder<8>(src, ch, kept, out.data.data()); break;
    default: reorder<0>(src, ch, kept, out.data.data()); break;
  }
  if (pts) {
    // The timestamp moves forward by the trimmed frames so that it names the first kept one; the
    // end trim does not affect it.
    std::int64_t ts = *pts;
    if (trim && time_base_.den > 0 && time_base_.num > 0)
      ts = add(ts, av_rescale_q(std::int64_t(trim), AVRational{1, int(kRate)}, time_base_));
    out.timestamp = ts;
  }
  return decode::DecodeStatus::Ok;
}

// Output channel k of each frame is decoded channel order_[k], times the gain.
// CH is the channel count when known at compile time, so the loop unrolls.
template <std::size_t CH>
void OpusDecoder::reorder(const float* src, std::size_t ch, std::size_t frames, float* dst) const {
  if constexpr (CH != 0) ch = CH;
  // An array cannot have length 0, so the run-time variant declares one unused cell and reads
  // order_ directly.
  std::size_t order[CH ? CH : 1];
  if constexpr (CH != 0) std::copy_n(order_.begin(), CH, order);
  const std::size_t* at = CH ? order : order_.data();
  // A header gain of 0 dB converts to exactly 1, so the exact comparison picks the plain copy.
  if (gain_ == 1.0f) {
    for (std::size_t i = 0; i < frames; ++i, src += ch, dst += ch)
      for (std::size_t k = 0; k < ch; ++k) dst[k] = src[at[k]];
  } else {
    const float gain = gain_;
    for (std::size_t i = 0; i < frames; ++i, src += ch, dst += ch)
      for (std::size_t k = 0; k < ch; ++k) dst[k] = src[at[k]] * gain;
  }
}

void OpusDecoder::reset() {
  if (single_) (void)opus_decoder_ctl(single_, OPUS_RESET_STATE);
  if (multi_) (void)opus_multistream_decoder_ctl(multi_, OPUS_RESET_STATE);
  expected_.reset();  // the next packet may come from anywhere
}

// The stored value counts 1/256 dB: -1536 is -6 dB, a factor of about 0.501.
float linear_gain(std::int16_t gain_q8) { return float(std::pow(10.0, double(gain_q8) / 256.0 / 20.0)); }

std::vector<decode::Position> positions(std::uint8_t family, std::uint8_t channels) {
  // Sorted the same way as the decoder's layout_, so both agree for the same family and channel
  // count.
  auto p = decoded_positions(family, channels);
  std::sort(p.begin(), p.end());
  return p;
}

Result<std::unique_ptr<decode::Decoder>> OpusDecoder::try_new(const AVCodecParameters& params, AVRational time_base) {
  if (params.codec_id != AV_CODEC_ID_OPUS) return fail("opus: to nie jest strumień Opus");
  // A negative padding is taken as 0.
  const std::int64_t padding = std::max(params.initial_padding, 0);
  std::optional<Header> header;
  if (params.extradata && params.extradata_size > 0)
    header = parse_header(std::span<const std::uint8_t>(params.extradata, std::size_t(params.extradata_size)));

  std::unique_ptr<OpusDecoder> d;
  if (header) {
    // These checks must come before the constructor, which indexes the position list once per
    // channel. What passes is family 0 with 1 or 2 channels or family 1 with 1 to 8, and each of
    // those has a full list.
    if (header->channels == 0) return fail("opus: strumień bez kanałów");
    if (header->family == 0 && header->channels > 2) return fail("opus: rodzina 0 dopuszcza tylko mono i stereo");
    if (header->family > 1 || header->channels > 8) return fail("opus: nieobsługiwany układ kanałów");
    d.reset(new OpusDecoder(time_base, padding, header->channels, header->pre_skip, linear_gain(header->gain_q8),
                            decoded_positions(header->family, header->channels)));
    if (auto s = header->family == 0 ? d->init_single() : d->init_multi(*header); !s) return std::unexpected(s.error());
  } else {
    const int n = params.ch_layout.nb_channels;
    // Reached also when extra data is present but does not parse. Only a mono or stereo layout
    // with a known order is accepted here.
    if (params.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || (n != 1 && n != 2))
      return fail("opus: nie znam układu kanałów strumienia");
    // Without a header the container's padding doubles as the pre-skip, and the gain stays at 1.
    d.reset(new OpusDecoder(time_base, padding, std::uint8_t(n), std::uint64_t(padding), 1.0f,
                            decoded_positions(0, std::uint8_t(n))));
    if (auto s = d->init_single(); !s) return std::unexpected(s.error());
  }
  return std::unique_ptr<decode::Decoder>(std::move(d));
}

}  // namespace quelp::audio::opus
