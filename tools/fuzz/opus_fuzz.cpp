// libFuzzer target for our Opus decoder on its own: each input is a codec set-up
// (an identification header of any shape, or none with a channel layout, an
// initial padding) followed by packets with timestamps, end trims and resets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "audio/opus.hpp"

namespace {

// A cursor over the fuzzer's input that never reads past its end: byte() answers 0 once it is
// empty, and take() shortens the request. It points into the input and owns nothing.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::size_t take(std::size_t want, const std::uint8_t** at) {
    const std::size_t k = want < n ? want : n;
    *at = p;
    p += k;
    n -= k;
    return k;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  // Bit 0 picks a default channel layout, bit 1 adds a header, bit 2 gives it the magic, bit 3
  // picks the time base, and bits 4 to 6 hold the channel count.
  const std::uint8_t flags = in.byte();
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par) return 0;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_OPUS;
  par->sample_rate = 48000;
  par->initial_padding = in.byte() | (in.byte() << 8);
  const int channels = (flags >> 4) & 7;
  // A default layout needs at least one channel, so 0 becomes 1; the other branch lets 0 through
  // as a bare count.
  if (flags & 1)
    av_channel_layout_default(&par->ch_layout, channels ? channels : 1);
  else
    par->ch_layout.nb_channels = channels;
  if (flags & 2) {
    const std::uint8_t* head = nullptr;
    const std::size_t len = in.take(in.byte() % 48, &head);
    // Comes from FFmpeg's allocator because avcodec_parameters_free releases it; the 8 extra bytes
    // leave room for the magic, and the zeroed padding is required by libavcodec.
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(len + 8 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (flags & 4) std::memcpy(par->extradata, "OpusHead", 8);  // mostly a usable header
    const std::size_t at = (flags & 4) ? 8 : 0;
    if (len) std::memcpy(par->extradata + at, head, len);
    par->extradata_size = int(len + at);
  }
  const AVRational tb = (flags & 8) ? AVRational{1, 1000} : AVRational{1, 48000};

  auto made = quelp::audio::opus::OpusDecoder::try_new(*par, tb);
  if (made) {
    auto& d = **made;
    (void)d.layout();
    quelp::audio::decode::SampleBuffer out;
    std::string detail;
    AVPacket* pk = av_packet_alloc();
    std::int64_t pts = -int(par->initial_padding);
    while (in.n > 0 && pk) {
      const std::uint8_t op = in.byte();
      // This value is reserved for a reset, so no packet can have all its option bits set.
      if (op == 0xff) {
        d.reset();
        continue;
      }
      const std::uint8_t* bytes = nullptr;
      // The shift stretches one length byte to at most 2040: a byte of 100 with low bits 2 asks
      // for 400, cut to what is left.
      const std::size_t len = in.take(std::size_t(in.byte()) << (op & 3), &bytes);
      if (av_new_packet(pk, int(len)) < 0) break;
      if (len) std::memcpy(pk->data, bytes, len);
      pk->pts = pk->dts = (op & 4) ? AV_NOPTS_VALUE : pts;
      // Stepping back by 960 lets timestamps repeat or run backwards.
      pts += (op & 8) ? -960 : 960;
      if (op & 16) {
        // FFmpeg's layout puts the end trim in bytes 4 to 7, little-endian; 0xff in byte 6 makes
        // it at least 16711680 samples.
        if (std::uint8_t* side = av_packet_new_side_data(pk, AV_PKT_DATA_SKIP_SAMPLES, 10)) {
          std::memset(side, 0, 10);
          side[4] = in.byte();
          side[5] = in.byte();
          side[6] = (op & 32) ? 0xff : 0;
        }
      }
      (void)d.decode(pk, out, detail);
      // The packet is reused, so its payload and side data must be released each round.
      av_packet_unref(pk);
    }
    (void)d.decode(nullptr, out, detail);
    av_packet_free(&pk);
  }
  avcodec_parameters_free(&par);
  return 0;
}
