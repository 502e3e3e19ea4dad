// Opening files through FFmpeg, the codec registry and FFmpeg's decoders.
#include "audio/decode.hpp"
#include "audio/opus.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "util/file_names.hpp"

namespace quelp::audio::decode {
namespace {

constexpr int kReadAhead = 64 * 1024;
// How much FFmpeg may read for one step. Its probe size and analyse duration do
// not bound a parser that never finds a frame (a file of zeros): it reads on
// inside one packet request, keeping all it read, to the end of the file. Past
// the budget our reader answers the end of the file.
constexpr std::uint64_t kHeaderBudget = 64 << 20;  // the format's header, with its tags and pictures
constexpr std::uint64_t kProbeBudget = 16 << 20;   // the look into the first packets
constexpr std::uint64_t kPacketBudget = 32 << 20;  // one packet while playing
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
constexpr float kH = 0.70710677f;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_make_error_string(buf, sizeof buf, err);
  return buf;
}

// Rounds `ts` in `tb` to frames at `rate`, saturated to 0..2^64-1.
std::uint64_t to_frames(std::int64_t ts, AVRational tb, std::uint32_t rate) {
  if (rate == 0 || tb.den == 0) return ts < 0 ? 0 : std::uint64_t(ts);
  // Exact rational arithmetic where it fits, long double beyond.
  long double v = (long double)ts * tb.num * rate / tb.den;
  v = std::nearbyint(v);
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0L) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(v);
}

bool fatal_decode_error(int err) {
  return err == AVERROR(ENOMEM) || err == AVERROR_BUG || err == AVERROR_BUG2 || err == AVERROR_EXTERNAL ||
         err == AVERROR_EOF || err == AVERROR_DECODER_NOT_FOUND;
}

// ---- sample conversion: FFmpeg's formats into interleaved f32, the same
// arithmetic FFmpeg's own converter uses, so our samples equal its f32 output ----

template <class S, class Conv>
void interleave(const AVFrame* f, std::size_t in_ch, std::size_t out_ch, bool planar, float* dst, Conv conv) {
  const std::size_t n = std::size_t(f->nb_samples);
  if (planar) {
    for (std::size_t c = 0; c < out_ch; ++c) {
      const S* src = reinterpret_cast<const S*>(f->extended_data[std::min(c, in_ch - 1)]);
      float* d = dst + c;
      for (std::size_t i = 0; i < n; ++i, d += out_ch) *d = conv(src[i]);
    }
  } else {
    const S* src = reinterpret_cast<const S*>(f->extended_data[0]);
    if (in_ch == out_ch) {
      for (std::size_t i = 0; i < n * in_ch; ++i) dst[i] = conv(src[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < out_ch; ++c) dst[i * out_ch + c] = conv(src[i * in_ch + std::min(c, in_ch - 1)]);
    }
  }
}

// Appends the frame's samples with `out_ch` channels per frame (a stream whose
// channel count changes keeps the count it started with). False for a sample
// format we do not know.
bool append_frame(const AVFrame* f, std::size_t out_ch, std::vector<float>& out) {
  const std::size_t in_ch = std::size_t(std::max(f->ch_layout.nb_channels, 1));
  const std::size_t at = out.size();
  out.resize(at + std::size_t(f->nb_samples) * out_ch);
  float* dst = out.data() + at;
  const auto fmt = AVSampleFormat(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      interleave<std::uint8_t>(f, in_ch, out_ch, planar, dst, [](std::uint8_t s) { return (int(s) - 0x80) * (1.0f / (1 << 7)); });
      return true;
    case AV_SAMPLE_FMT_S16:
      interleave<std::int16_t>(f, in_ch, out_ch, planar, dst, [](std::int16_t s) { return s * (1.0f / (1 << 15)); });
      return true;
    case AV_SAMPLE_FMT_S32:
      interleave<std::int32_t>(f, in_ch, out_ch, planar, dst, [](std::int32_t s) { return float(s) * (1.0f / (1U << 31)); });
      return true;
    case AV_SAMPLE_FMT_S64:
      interleave<std::int64_t>(f, in_ch, out_ch, planar, dst,
                               [](std::int64_t s) { return float(s) * (1.0f / float(std::uint64_t(1) << 63)); });
      return true;
    case AV_SAMPLE_FMT_FLT:
      interleave<float>(f, in_ch, out_ch, planar, dst, [](float s) { return s; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      interleave<double>(f, in_ch, out_ch, planar, dst, [](double s) { return float(s); });
      return true;
    default:
      out.resize(at);
      return false;
  }
}

class FfmpegDecoder final : public Decoder {
 public:
  explicit FfmpegDecoder(AVCodecContext* ctx) : ctx_(ctx), frame_(av_frame_alloc()) {
    channels_ = std::size_t(std::max(ctx_->ch_layout.nb_channels, 1));
  }
  ~FfmpegDecoder() override {
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  DecodeStatus decode(const AVPacket* packet, SampleBuffer& out, std::string& detail) override {
    out.clear();
    out.channels = channels_;
    if (draining_) return DecodeStatus::Ok;  // already handed out everything
    if (!packet) draining_ = true;
    int r = avcodec_send_packet(ctx_, packet);
    if (r < 0 && r != AVERROR_EOF) {
      detail = av_text(r);
      return fatal_decode_error(r) ? DecodeStatus::Fatal : DecodeStatus::Recoverable;
    }
    for (;;) {
      r = avcodec_receive_frame(ctx_, frame_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) {
        detail = av_text(r);
        return fatal_decode_error(r) ? DecodeStatus::Fatal : DecodeStatus::Recoverable;
      }
      if (!out.timestamp && out.data.empty()) {
        std::int64_t ts = frame_->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame_->pts;
        if (ts != AV_NOPTS_VALUE) out.timestamp = ts;
      }
      if (!append_frame(frame_, channels_, out.data)) {
        av_frame_unref(frame_);
        detail = "nieobsługiwany format próbek dekodera";
        return DecodeStatus::Fatal;
      }
      av_frame_unref(frame_);
    }
    return DecodeStatus::Ok;
  }

  void reset() override {
    avcodec_flush_buffers(ctx_);
    draining_ = false;
  }

  std::vector<Position> layout() const override { return positions_of(ctx_->ch_layout); }

 private:
  AVCodecContext* ctx_;
  AVFrame* frame_;
  std::size_t channels_;
  bool draining_ = false;
};

}  // namespace

// ---- our own I/O over a file descriptor: FFmpeg never opens anything itself ----

namespace {

int io_read(void* opaque, std::uint8_t* buf, int size) {
  auto& r = *static_cast<Input*>(opaque);
  if (r.left == 0) return AVERROR_EOF;
  const std::size_t want = std::size_t(std::min<std::uint64_t>(std::uint64_t(size), r.left));
  for (;;) {
    ssize_t n = r.read ? r.read(r.fd, buf, want) : ::read(r.fd, buf, want);
    if (n > 0) {
      if (r.left != kUnlimited) r.left -= std::uint64_t(n);
      return int(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) {
      r.read_error = errno;
      return AVERROR(errno);
    }
  }
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<Input*>(opaque)->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? std::int64_t(st.st_size) : AVERROR(errno);
  }
  off_t r = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : std::int64_t(r);
}

// Formats that would open further files or addresses (playlists, concatenation,
// image sequences) are refused here.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

Position position_of(AVChannel c) {
  if (c >= AV_CHAN_FRONT_LEFT && c <= AV_CHAN_TOP_BACK_RIGHT) return int(c);
  switch (c) {
    case AV_CHAN_WIDE_LEFT: return 20;
    case AV_CHAN_WIDE_RIGHT: return 21;
    case AV_CHAN_LOW_FREQUENCY_2: return 25;
    default: return -1;
  }
}

std::pair<float, float> fold_gains(Position p) {
  switch (p) {
    case 0: case 6: case 20: return {1.0f, 0.0f};
    case 1: case 7: case 21: return {0.0f, 1.0f};
    case 3: case 25: return {0.0f, 0.0f};
    case 4: case 9: case 12: case 15: return {kH, 0.0f};
    case 5: case 10: case 14: case 17: return {0.0f, kH};
    default: return {kH, kH};  // centres, 18, 19, 22..24 and unknown positions
  }
}

}  // namespace

// ---- the registry ----

void Registry::add(AVCodecID id, std::string short_name, Factory factory) {
  own_[int(id)] = Entry{std::move(short_name), std::move(factory)};
}

std::string Registry::name(AVCodecID id) const {
  if (auto it = own_.find(int(id)); it != own_.end()) return it->second.name;
  if (const AVCodecDescriptor* d = avcodec_descriptor_get(id); d && d->name && id != AV_CODEC_ID_NONE) return d->name;
  return "nieznany";
}

Result<std::unique_ptr<Decoder>> Registry::make(const AVCodecParameters& params, AVRational time_base) const {
  if (auto it = own_.find(int(params.codec_id)); it != own_.end()) return it->second.factory(params, time_base);
  return make_ffmpeg_decoder(params, time_base);
}

const Registry& registry() {
  static const Registry r = [] {
    // Damaged files make FFmpeg talk on standard error; our errors say what matters.
    av_log_set_level(AV_LOG_QUIET);
    Registry reg;
    // Codecs of our own replace FFmpeg's decoder for their id.
    reg.add(AV_CODEC_ID_OPUS, "opus", opus::OpusDecoder::try_new);
    return reg;
  }();
  return r;
}

Result<std::unique_ptr<Decoder>> make_ffmpeg_decoder(const AVCodecParameters& params, AVRational time_base) {
  const AVCodec* codec = avcodec_find_decoder(params.codec_id);
  if (!codec) return fail(av_text(AVERROR_DECODER_NOT_FOUND));
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return fail(av_text(AVERROR(ENOMEM)));
  int r = avcodec_parameters_to_context(ctx, &params);
  if (r >= 0) {
    ctx->pkt_timebase = time_base;
    ctx->thread_count = 1;  // one decoder thread per track is enough, and no frames are held back
    r = avcodec_open2(ctx, codec, nullptr);
  }
  if (r < 0) {
    avcodec_free_context(&ctx);
    return fail(av_text(r));
  }
  return std::unique_ptr<Decoder>(new FfmpegDecoder(ctx));
}

// ---- channel positions and the fold to stereo ----

std::vector<Position> positions_of(const AVChannelLayout& layout) {
  std::vector<Position> out;
  const int n = layout.nb_channels;
  if (n <= 0) return out;
  AVChannelLayout use{};
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&use, n);
  } else if (av_channel_layout_copy(&use, &layout) < 0) {
    return out;
  }
  for (int i = 0; i < n; ++i) out.push_back(position_of(av_channel_layout_channel_from_index(&use, unsigned(i))));
  av_channel_layout_uninit(&use);
  return out;
}

Downmix make_downmix(std::span<const Position> positions) {
  Downmix d;
  float left = 0, right = 0;
  for (Position p : positions) {
    auto g = fold_gains(p);
    d.gains.push_back(g);
    left += g.first;
    right += g.second;
  }
  float m = std::fmax(left, right);  // fmax passes over a NaN
  if (std::isnan(m)) m = 1.0f;
  const float scale = 1.0f / std::max(1.0f, m);
  for (auto& [l, r] : d.gains) {
    l *= scale;
    r *= scale;
  }
  return d;
}

// ---- the opened track ----

Input::~Input() {
  avformat_close_input(&fmt);
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  if (fd >= 0) ::close(fd);
}

int next_packet(Input& in, AVPacket* packet) {
  in.left = kPacketBudget;
  return av_read_frame(in.fmt, packet);
}

std::string error_text(int err) { return av_text(err); }

std::expected<std::unique_ptr<Input>, InputError> open_input(const std::string& path, ReadFn read) {
  (void)registry();  // quiets FFmpeg's log before the first probe
  auto in = std::make_unique<Input>();
  in->read = std::move(read);
  auto file_error = [](int err) { return std::unexpected(InputError{InputError::File, std::generic_category().message(err)}); };
  auto format_error = [](int err) { return std::unexpected(InputError{InputError::Format, av_text(err)}); };

  // A local regular file only. O_NONBLOCK keeps a FIFO from blocking the open.
  in->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in->fd < 0) return file_error(errno);
  struct stat st;
  if (::fstat(in->fd, &st) != 0) return file_error(errno);
  if (S_ISDIR(st.st_mode)) return file_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(InputError{InputError::File, "to nie jest zwykły plik"});
  ::fcntl(in->fd, F_SETFL, ::fcntl(in->fd, F_GETFL) & ~O_NONBLOCK);

  // Our I/O with a 64 KiB read-ahead; the extension (valid UTF-8 only) is the hint.
  auto* buf = static_cast<std::uint8_t*>(av_malloc(kReadAhead));
  in->io = avio_alloc_context(buf, kReadAhead, 0, in.get(), io_read, nullptr, io_seek);
  if (!in->io) {
    av_free(buf);
    return file_error(ENOMEM);
  }
  std::string hint;
  {
    auto slash = path.find_last_of('/');
    auto dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size()) {
      std::string ext = path.substr(dot + 1);
      if (names::valid_utf8(ext)) hint = "input." + ext;
    }
  }

  in->fmt = avformat_alloc_context();
  if (!in->fmt) return format_error(AVERROR(ENOMEM));
  in->fmt->pb = in->io;
  in->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  in->fmt->io_open = refuse_nested_open;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  in->left = kHeaderBudget;
  int r = avformat_open_input(&in->fmt, hint.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    in->fmt = nullptr;  // freed by FFmpeg
    return format_error(r);
  }
  // Parameters some containers only reveal by decoding a little; a failure here
  // leaves what the header said.
  // A budget spent is not the end of the file for what follows.
  if (in->left == 0) in->io->eof_reached = 0;
  in->left = kProbeBudget;
  (void)avformat_find_stream_info(in->fmt, nullptr);
  if (in->left == 0) in->io->eof_reached = 0;
  in->left = kUnlimited;
  return in;
}

struct OpenedTrack::Parts {
  std::unique_ptr<Input> in;
  AVPacket* packet = nullptr;
  bool have_packet = false;

  ~Parts() { av_packet_free(&packet); }
};

OpenedTrack::OpenedTrack() = default;
OpenedTrack::OpenedTrack(OpenedTrack&&) noexcept = default;
OpenedTrack& OpenedTrack::operator=(OpenedTrack&&) noexcept = default;
OpenedTrack::~OpenedTrack() {
  decoder_.reset();  // before the demuxer it came from
}

Status OpenedTrack::read_packet() {
  av_packet_unref(parts_->packet);
  parts_->have_packet = false;
  int r = next_packet(*parts_->in, parts_->packet);
  if (r < 0) return fail(r == AVERROR_EOF ? std::string("koniec strumienia") : av_text(r));
  parts_->have_packet = true;
  return {};
}

int OpenedTrack::packet_track() const { return parts_->have_packet ? parts_->packet->stream_index : -1; }

std::optional<std::int64_t> OpenedTrack::packet_timestamp() const {
  if (!parts_->have_packet) return std::nullopt;
  if (parts_->packet->pts != AV_NOPTS_VALUE) return parts_->packet->pts;
  if (parts_->packet->dts != AV_NOPTS_VALUE) return parts_->packet->dts;
  return std::nullopt;
}

std::uint64_t OpenedTrack::frame_of(std::int64_t timestamp) const {
  return to_frames(timestamp - start_, time_base_, info_.sample_rate);
}

DecodeStatus OpenedTrack::decode(SampleBuffer& buffer, std::string& detail, bool end) {
  const AVPacket* packet = end ? nullptr : parts_->packet;
  DecodeStatus st = decoder_->decode(packet, buffer, detail);
  if (st != DecodeStatus::Ok) return st;
  if (buffer.timestamp) buffer.position = frame_of(*buffer.timestamp);
  if (!discard_before_) return st;
  // Sample-accurate seeking: drop what precedes the target.
  const std::uint64_t target = *discard_before_;
  if (!buffer.position) {
    discard_before_.reset();
    return st;
  }
  const std::uint64_t at = *buffer.position;
  const std::uint64_t frames = buffer.frames();
  if (at >= target) {
    discard_before_.reset();
  } else if (at + frames <= target) {
    buffer.data.clear();
  } else {
    const std::size_t drop = std::size_t(target - at) * buffer.channels;
    buffer.data.erase(buffer.data.begin(), buffer.data.begin() + std::ptrdiff_t(drop));
    buffer.position = target;
    discard_before_.reset();
  }
  return st;
}

namespace {

// The fold of `frames` frames of `ch` channels (CH when known at compile time, so
// the channel loop unrolls); the sums run in channel order from 0, as the table says.
template <std::size_t CH>
void fold(const float* in, std::size_t ch, std::size_t frames, const std::pair<float, float>* gains, float* out) {
  if constexpr (CH != 0) ch = CH;
  float gl[CH ? CH : 1], gr[CH ? CH : 1];
  if constexpr (CH != 0)
    for (std::size_t c = 0; c < CH; ++c) gl[c] = gains[c].first, gr[c] = gains[c].second;
  for (std::size_t f = 0; f < frames; ++f, in += ch, out += 2) {
    float l = 0, r = 0;
    for (std::size_t c = 0; c < ch; ++c) {
      l += in[c] * (CH ? gl[c] : gains[c].first);
      r += in[c] * (CH ? gr[c] : gains[c].second);
    }
    out[0] = l;
    out[1] = r;
  }
}

}  // namespace

std::span<const float> OpenedTrack::samples(const SampleBuffer& buffer) {
  if (!downmix_) return buffer.data;
  const auto& gains = downmix_->gains;
  const std::size_t ch = gains.size();
  const std::size_t frames = ch ? buffer.data.size() / ch : 0;
  // out_ only grows, so a packet like the last one costs no clearing.
  if (out_.size() < frames * 2) out_.resize(frames * 2);
  const float* in = buffer.data.data();
  switch (ch) {
    case 3: fold<3>(in, ch, frames, gains.data(), out_.data()); break;
    case 4: fold<4>(in, ch, frames, gains.data(), out_.data()); break;
    case 5: fold<5>(in, ch, frames, gains.data(), out_.data()); break;
    case 6: fold<6>(in, ch, frames, gains.data(), out_.data()); break;
    case 7: fold<7>(in, ch, frames, gains.data(), out_.data()); break;
    case 8: fold<8>(in, ch, frames, gains.data(), out_.data()); break;
    default: fold<0>(in, ch, frames, gains.data(), out_.data()); break;
  }
  return std::span<const float>(out_.data(), frames * 2);
}

void OpenedTrack::seek(std::uint64_t frame) {
  const double seconds = info_.sample_rate ? double(frame) / info_.sample_rate : 0.0;
  // Lossy decoders need a few frames of history (overlap, bit reservoir) before
  // their output is right: start a little earlier and drop up to the target.
  const std::uint64_t from = frame > preroll_ ? frame - preroll_ : 0;
  std::int64_t ts = start_ + av_rescale_q_rnd(std::int64_t(std::min<std::uint64_t>(from, INT64_MAX / 4)),
                                              AVRational{1, int(std::max<std::uint32_t>(info_.sample_rate, 1))},
                                              time_base_, AV_ROUND_DOWN);
  parts_->in->left = kUnlimited;  // a seek without an index may read its way there
  int r = av_seek_frame(parts_->in->fmt, track_, ts, AVSEEK_FLAG_BACKWARD);
  if (r < 0) {
    std::fprintf(stderr, "%s\n", fmt::format("przewijanie nieudane ({:.2f} s): {}", seconds, av_text(r)).c_str());
    std::fflush(stderr);
  }
  decoder_->reset();
  discard_before_ = frame;
}

Result<OpenedTrack> open(const std::string& path) {
  OpenedTrack t;
  t.parts_ = std::make_unique<OpenedTrack::Parts>();
  auto& p = *t.parts_;

  // The file, our I/O and the container.
  auto in = open_input(path);
  if (!in) {
    const std::string shown = names::shown_path(path);
    if (in.error().kind == InputError::File) return fail(fmt::format("nie mogę otworzyć {}: {}", shown, in.error().detail));
    return fail(fmt::format("nieznany format {}: {}", shown, in.error().detail));
  }
  p.in = std::move(*in);
  AVFormatContext* const fmt_ctx = p.in->fmt;

  // The track: the first audio track with a known codec and a rate, else the
  // default audio track.
  int chosen = -1;
  for (unsigned i = 0; i < fmt_ctx->nb_streams; ++i) {
    const AVCodecParameters* par = fmt_ctx->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE && par->sample_rate > 0) {
      chosen = int(i);
      break;
    }
  }
  if (chosen < 0) chosen = av_find_best_stream(fmt_ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (chosen < 0) return fail("plik nie zawiera ścieżki dźwiękowej");
  AVStream* stream = fmt_ctx->streams[chosen];
  const AVCodecParameters* par = stream->codecpar;
  if (par->sample_rate <= 0) return fail("plik nie podaje częstotliwości próbkowania");
  for (unsigned i = 0; i < fmt_ctx->nb_streams; ++i)
    if (int(i) != chosen) fmt_ctx->streams[i]->discard = AVDISCARD_ALL;
  t.track_ = chosen;
  t.time_base_ = stream->time_base;
  // A stream that starts late counts from its first sample. A negative start is
  // the encoder's delay (the pre-skip of Opus in Matroska): timestamp 0 is already
  // the first sample to play.
  if (stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0) t.start_ = stream->start_time;
  t.info_.sample_rate = std::uint32_t(par->sample_rate);

  // Frame count through the time base. Matroska and WebM state no length per
  // stream, only the segment's.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    t.info_.total_frames = to_frames(stream->duration, stream->time_base, t.info_.sample_rate);
  else if (fmt_ctx->duration != AV_NOPTS_VALUE && fmt_ctx->duration > 0)
    t.info_.total_frames = to_frames(fmt_ctx->duration, AV_TIME_BASE_Q, t.info_.sample_rate);
  // An MP3's stated length counts the encoder's delay at its start, which the
  // decoder drops (and which the stream's late start stands for).
  if (fmt_ctx->iformat && std::string_view(fmt_ctx->iformat->name) == "mp3" && t.start_ > 0 &&
      stream->duration != AV_NOPTS_VALUE) {
    const std::uint64_t skip = to_frames(t.start_, stream->time_base, t.info_.sample_rate);
    t.info_.total_frames = t.info_.total_frames > skip ? t.info_.total_frames - skip : 0;
  }
  // Ogg states the length of an Opus stream with its pre-skip, which is never played.
  if (par->codec_id == AV_CODEC_ID_OPUS && fmt_ctx->iformat && std::string_view(fmt_ctx->iformat->name) == "ogg") {
    const std::uint64_t skip = std::uint64_t(std::max(par->initial_padding, 0));
    t.info_.total_frames = t.info_.total_frames > skip ? t.info_.total_frames - skip : 0;
  }

  // The decoder.
  auto decoder = registry().make(*par, stream->time_base);
  if (!decoder) return fail(fmt::format("brak dekodera dla tego strumienia: {}", decoder.error()));
  t.decoder_ = std::move(*decoder);

  // Channel positions, and the fold for three or more.
  auto positions = positions_of(par->ch_layout);
  // The decoder's own layout wins when the container counts the channels
  // differently (the samples are interleaved as the decoder makes them).
  if (auto own = t.decoder_->layout(); positions.empty() || (!own.empty() && own.size() != positions.size()))
    positions = std::move(own);
  if (positions.empty()) return fail("plik nie podaje układu kanałów");
  t.source_channels_ = positions.size();
  if (positions.size() >= 3) {
    t.downmix_ = make_downmix(positions);
    t.info_.channels = 2;
  } else {
    t.info_.channels = std::uint16_t(positions.size());
  }

  if (const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id); desc && (desc->props & AV_CODEC_PROP_LOSSY))
    t.preroll_ = std::max<std::uint64_t>(4096, std::uint64_t(std::max(par->seek_preroll, 0)));

  // Description.
  t.info_.codec = registry().name(par->codec_id);
  t.info_.duration_seconds = t.info_.total_frames ? double(t.info_.total_frames) / t.info_.sample_rate : 0.0;
  if (par->bits_per_raw_sample > 0)
    t.info_.bits_per_sample = std::uint32_t(par->bits_per_raw_sample);
  else if (par->bits_per_coded_sample > 0)
    t.info_.bits_per_sample = std::uint32_t(par->bits_per_coded_sample);

  p.packet = av_packet_alloc();
  if (!p.packet)
    return fail(fmt::format("nieznany format {}: {}", names::shown_path(path), av_text(AVERROR(ENOMEM))));
  return t;
}

}  // namespace quelp::audio::decode
