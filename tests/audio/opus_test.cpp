// Our Opus decoder on files made by the ffmpeg tool, against the tool's libopus
// decode, and on headers and packets built by hand.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "audio/decode.hpp"
#include "audio/opus.hpp"
#include "support.hpp"

namespace quelp::audio {
namespace {

using test::TempDir;

// Two channels with different tones, so swapped or mixed channels show up in a comparison. At 48
// kHz for 3 s it holds 144000 frames, the count the stereo fixtures expect.
const std::string kStereo3s = "aevalsrc=exprs='0.4*sin(2*PI*440*t)|0.25*sin(2*PI*660*t)+0.1*sin(2*PI*97*t)':s=48000:d=3";
// Each channel of the 5.1 source has its own tone, in the tool's order FL FR FC LFE BL BR.
const double kSurroundTones[6] = {200, 300, 400, 50, 500, 600};
// The tones must stay in step with kSurroundTones, which the channel check reads by index. Whole
// frequencies over exactly one second give whole cycles, so one tone leaks hardly at all into the
// measurement of another.
const std::string kSurround1s =
    "aevalsrc=exprs='0.3*sin(2*PI*200*t)|0.3*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.2*sin(2*PI*50*t)|0.3*sin(2*PI*"
    "500*t)|0.3*sin(2*PI*600*t)':s=48000:d=1:c=5.1";

struct Fixture {
  const char* name;
  std::string source;
  std::vector<std::string> options;
  std::size_t channels;       // channels the decoder makes
  // Can exceed total_frames where the container does not state the end padding. For stereo.mp4,
  // 144000 frames plus 312 of pre-skip need 151 packets of 960, which is 144960; less the
  // pre-skip, 144648 remain.
  std::uint64_t frames;       // the samples the file holds, in 48 kHz frames
  std::uint64_t total_frames; // the length we report (from the container)
  bool exact_timestamps;      // packet times in 48 kHz units (not milliseconds)
};
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

// One list serves both the making of the files and the test parameters, so a new row here gets
// generated and tested without further changes.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> f = {
      {"stereo.opus", kStereo3s, {"-c:a", "libopus", "-b:a", "128k"}, 2, 144000, 144000, true},
      {"stereo.webm", kStereo3s, {"-c:a", "libopus", "-b:a", "128k"}, 2, 144000, 144000, false},
      {"mono.ogg", "aevalsrc=exprs='0.5*sin(2*PI*300*t)':s=44100:d=2", {"-c:a", "libopus", "-ar", "48000"}, 1, 96000,
       96000, true},
      {"surround.opus", kSurround1s, {"-c:a", "libopus", "-b:a", "256k"}, 6, 48000, 48000, true},
      {"surround.webm", kSurround1s, {"-c:a", "libopus", "-b:a", "256k"}, 6, 48000, 48000, false},
      // MP4 states no padding at the end: the tool plays its last packet whole.
      {"stereo.mp4", kStereo3s, {"-c:a", "libopus", "-b:a", "128k"}, 2, 144648, 144000, true},
  };
  return f;
}

// The files are made on the first call and the directory is kept for the rest of the process, so
// later tests reuse them.
const std::string& fixture_dir() {
  static const std::string dir = test::generated_fixtures("opus", fixtures());
  return dir;
}
std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }
// The directory is static, so a path handed out here stays usable after the calling test ends. The
// same name gives the same path again.
std::string scratch(const std::string& name) {
  static TempDir tmp;
  return tmp.file(name);
}

// The tool's decode through libopus, in float, in its own channel order (which
// for 5.1 is front left, front right, centre, LFE, rear left, rear right).
std::vector<float> libopus_reference(const std::string& path) {
  // The full file name goes into the output name, so stereo.opus and stereo.webm do not overwrite
  // each other's reference.
  const std::string out = scratch(std::filesystem::path(path).filename().string() + ".ref");
  // The first -c:a stands before -i and picks the decoder; the second picks the raw float output.
  // Asking libopus for float avoids rounding to 16 bits, which would swamp the 1e-6 tolerance. On
  // failure the empty result makes the caller's size check fail.
  if (!test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-c:a", "libopus", "-request_sample_fmt", "flt", "-i", path,
                  "-f", "f32le", "-c:a", "pcm_f32le", out}))
    return {};
  return test::read_f32(out);
}

// Our decode of the whole track before the fold to stereo.
std::vector<float> decode_unfolded(decode::OpenedTrack& t, std::size_t* recoverable = nullptr,
                                   std::size_t max_samples = SIZE_MAX) {
  // Decoding starts wherever the track stands, so a caller can seek first. max_samples counts
  // interleaved samples, not frames, and is tested only between packets: the result may run past
  // it by part of a packet.
  std::vector<float> all;
  decode::SampleBuffer buf;
  std::string detail;
  while (all.size() < max_samples && t.read_packet()) {
    if (t.packet_track() != t.track_id()) continue;
    auto st = t.decode(buf, detail);
    // A damaged packet adds nothing to the output, so what follows moves earlier by its length.
    // Callers that compare positions must therefore expect a count of zero.
    if (st == decode::DecodeStatus::Recoverable) {
      if (recoverable) ++*recoverable;
      continue;
    }
    // Stops without reporting; a caller notices only through the shorter result.
    if (st == decode::DecodeStatus::Fatal) break;
    all.insert(all.end(), buf.data.begin(), buf.data.end());
  }
  return all;
}

// Power of one frequency in one channel by the Goertzel recurrence, a single bin of a Fourier
// transform. Starting at c and stepping by ch picks one channel out of the interleaved samples.
// The value is not divided by the length, so compare only results from equally long inputs. A rate
// of 48 kHz is assumed.
double goertzel_power(const std::vector<float>& x, std::size_t ch, std::size_t c, double freq) {
  const double w = 2 * std::numbers::pi * freq / 48000.0;
  double s1 = 0, s2 = 0;
  for (std::size_t i = c; i < x.size(); i += ch) {
    const double s = x[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

class OpusFile : public ::testing::TestWithParam<Fixture> {};

// The size check catches a trim that is missing or done twice, since a second pre-skip would cost
// another 312 frames. The comparison with libopus then catches a shift or a wrong channel order at
// the right length.
TEST_P(OpusFile, MatchesLibopusWithPreSkipAndEndTrimmedOnce) {
  const Fixture& f = GetParam();
  auto t = decode::open(fixture(f.name));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->info().codec, "opus");
  EXPECT_EQ(t->info().sample_rate, 48000u);
  // info() gives the channels after the fold to stereo, source_channels() those before it, so 5.1
  // reports 2 and 6.
  EXPECT_EQ(t->info().channels, std::min<std::size_t>(f.channels, 2));
  EXPECT_EQ(t->source_channels(), f.channels);
  if (f.exact_timestamps)
    EXPECT_EQ(t->info().total_frames, f.total_frames);
  else  // WebM states only the segment's length, in milliseconds and with the padding: within one packet
    EXPECT_NEAR(double(t->info().total_frames), double(f.total_frames), 960.0);

  std::size_t recoverable = 0;
  auto ours = decode_unfolded(*t, &recoverable);
  EXPECT_EQ(recoverable, 0u);
  EXPECT_EQ(ours.size(), f.frames * f.channels) << f.name;
  auto ref = libopus_reference(fixture(f.name));
  // This has to be an ASSERT: the loop below indexes our samples by the reference's length.
  ASSERT_EQ(ours.size(), ref.size()) << f.name;
  float worst = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - ref[i]));
  EXPECT_LE(worst, 1e-6f) << f.name;

  if (f.channels == 6) {
    // Independently of the tool: each output channel carries its own tone.
    for (std::size_t c = 0; c < 6; ++c) {
      // Both powers come from the same output channel, so the lower level of the LFE tone does not
      // matter. The factor of 100 is 20 dB; two swapped channels would fail it.
      const double own = goertzel_power(ours, 6, c, kSurroundTones[c]);
      for (std::size_t other = 0; other < 6; ++other)
        if (other != c) {
          EXPECT_GT(own, 100 * goertzel_power(ours, 6, c, kSurroundTones[other])) << c << " " << other;
        }
    }
  }
}

TEST_P(OpusFile, SeekIntoTheMiddleGivesTheSamplesAfterThePreRoll) {
  const Fixture& f = GetParam();
  auto t = decode::open(fixture(f.name));
  ASSERT_TRUE(t) << t.error();
  // This runs the track to its end, so the first seek below also tests going back from the end of
  // the file.
  const auto whole = decode_unfolded(*t);
  const std::size_t ch = f.channels, n = 4800;
  // None of the targets falls on a multiple of 960 frames: 20011 is 20 packets and 811 frames. The
  // last, 100, has less than the 80 ms (3840 frames) of pre-roll before it.
  for (std::uint64_t target : {std::uint64_t(30000), std::uint64_t(20011), std::uint64_t(100)}) {
    t->seek(target);
    // Asks for 4800 frames, or 100 ms. The last packet may bring more, so only the first n * ch
    // samples are compared.
    auto after = decode_unfolded(*t, nullptr, n * ch);
    ASSERT_GE(after.size(), n * ch) << f.name;
    // The offset (in frames) at which the decode after the seek matches best.
    auto error_at = [&](long lag) {
      // Sum of squared differences against the whole decode, shifted by lag frames. The index must
      // not go below zero: the smallest target, 100, less 48 still leaves 52, so a target under 48
      // would need a narrower search.
      double e = 0;
      for (std::size_t i = 0; i < n * ch; ++i) {
        const double d = after[i] - whole[std::size_t(long(target) + lag) * ch + i];
        e += d * d;
      }
      return e;
    };
    long best = -48;
    // Searches one millisecond each way. On a tie the earlier lag stays, because only a strictly
    // smaller error replaces it.
    for (long lag = -48; lag <= 48; ++lag)
      if (target + lag < whole.size() / ch && error_at(lag) < error_at(best)) best = lag;
    // The signal's own energy over the same stretch makes the error limit relative: a hundredth of
    // it is -20 dB, whatever the level of the fixture.
    double energy = 0;
    for (std::size_t i = 0; i < n * ch; ++i) energy += double(whole[target * ch + i]) * whole[target * ch + i];
    // Packet times in milliseconds place a seek within half a millisecond.
    if (f.exact_timestamps) {
      EXPECT_EQ(best, 0) << f.name << " at " << target;
    } else {
      // 24 frames at 48 kHz are the half millisecond by which a rounded packet time can be off.
      EXPECT_LE(std::abs(best), 24) << f.name << " at " << target;
    }
    // After 80 ms of pre-roll the restarted decoder is within -20 dB of the whole
    // decode from the first sample on (and converges further).
    EXPECT_LT(error_at(best), energy * 1e-2) << f.name << " at " << target;
  }
}

// Test names may hold only letters, digits and underscores, so stereo.opus becomes stereo_opus.
// Two fixtures whose names differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Files, OpusFile, ::testing::ValuesIn(fixtures()), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// ---- the decoder on its own, fed the packets of a real file ----

struct Packets {
  // data, pts and end_trim run in parallel, one entry per packet. A test that damages a packet
  // changes its bytes in place, so that the times and trims still match by index.
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<std::int64_t> pts;
  // Frames to cut from the end of the packet, 0 where the container asks for none.
  std::vector<std::uint32_t> end_trim;
  std::vector<std::uint8_t> extradata;
  AVRational time_base{1, 48000};
  int initial_padding = 0;
};

// Returns an empty result if the file does not open, which callers catch by checking the packet
// count. Packets are taken without looking at their stream index, so the file should hold a single
// stream.
Packets demux(const std::string& path) {
  Packets p;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return p;
  avformat_find_stream_info(fmt, nullptr);
  const AVStream* s = fmt->streams[0];
  p.time_base = s->time_base;
  p.initial_padding = s->codecpar->initial_padding;
  p.extradata.assign(s->codecpar->extradata, s->codecpar->extradata + s->codecpar->extradata_size);
  AVPacket* pk = av_packet_alloc();
  while (av_read_frame(fmt, pk) >= 0) {
    // The bytes are copied because the unref at the end of the loop releases the packet's buffer.
    p.data.emplace_back(pk->data, pk->data + pk->size);
    p.pts.push_back(pk->pts);
    std::size_t size = 0;
    const std::uint8_t* side = av_packet_get_side_data(pk, AV_PKT_DATA_SKIP_SAMPLES, &size);
    std::uint32_t end = 0;
    // The side data is ten bytes: the start skip in the first four, the end skip in the next four,
    // then two reason bytes. Only the end skip is kept; the start is left to the decoder's own
    // pre-skip.
    if (side && size >= 10) std::memcpy(&end, side + 4, 4);
    p.end_trim.push_back(end);
    av_packet_unref(pk);
  }
  av_packet_free(&pk);
  avformat_close_input(&fmt);
  return p;
}

// Codec parameters of an Opus stream with the given extra data (owned by the holder).
struct Params {
  explicit Params(std::vector<std::uint8_t> extra, int channels = 2, bool layout = true, int padding = 312) {
    par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_OPUS;
    par->sample_rate = 48000;
    par->initial_padding = padding;
    if (layout)
      av_channel_layout_default(&par->ch_layout, channels);
    else {
      // Gives a channel count without saying which speakers they are, the case where the decoder
      // cannot fall back on the container's layout.
      par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      par->ch_layout.nb_channels = channels;
    }
    if (!extra.empty()) {
      // The buffer must come from FFmpeg's allocator, since avcodec_parameters_free releases it
      // with the rest. FFmpeg also expects zeroed padding after the data, which extradata_size
      // does not count.
      par->extradata = static_cast<std::uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(par->extradata, extra.data(), extra.size());
      par->extradata_size = int(extra.size());
    }
  }
  ~Params() { avcodec_parameters_free(&par); }
  AVCodecParameters* par;
};

// Runs every packet through `d` and gathers the output; counts recoverable errors.
std::vector<float> run_packets(decode::Decoder& d, const Packets& p, std::size_t* recoverable = nullptr) {
  std::vector<float> all;
  decode::SampleBuffer out;
  std::string detail;
  AVPacket* pk = av_packet_alloc();
  for (std::size_t i = 0; i < p.data.size(); ++i) {
    av_new_packet(pk, int(p.data[i].size()));
    // An empty packet is still sent, with size 0; only the copy is skipped.
    if (!p.data[i].empty()) std::memcpy(pk->data, p.data[i].data(), p.data[i].size());
    pk->pts = pk->dts = p.pts[i];
    // Rebuilds the side data that demux read, with the start skip and the reasons zero. Without it
    // the padding of the last packet would stay in the output and the total would exceed 144000
    // frames.
    if (p.end_trim[i]) {
      std::uint8_t* side = av_packet_new_side_data(pk, AV_PKT_DATA_SKIP_SAMPLES, 10);
      std::memset(side, 0, 10);
      std::memcpy(side + 4, &p.end_trim[i], 4);
    }
    auto st = d.decode(pk, out, detail);
    av_packet_unref(pk);
    if (st == decode::DecodeStatus::Recoverable) {
      EXPECT_EQ(detail, "opus: uszkodzona paczka");
      if (recoverable) ++*recoverable;
      continue;
    }
    EXPECT_EQ(st, decode::DecodeStatus::Ok);
    // Holds only for streams with 20 ms packets and a pre-skip of 312, which leaves 648 frames. A
    // file made with other encoder settings would fail here.
    if (i == 0) {
      EXPECT_EQ(out.frames(), 960u - 312u) << "the pre-skip comes off the first packet";
    }
    all.insert(all.end(), out.data.begin(), out.data.end());
  }
  av_packet_free(&pk);
  return all;
}

// Builds an OpusHead with the channel count at byte 9, the pre-skip at 10, the gain at 16 and the
// mapping family at 18, numbers in little-endian order. The tail is the mapping table: stream
// count, coupled count, then one entry per channel. Nothing is checked, so that tests can build
// invalid headers.
std::vector<std::uint8_t> header(std::uint8_t channels, std::uint16_t pre_skip, std::int16_t gain, std::uint8_t family,
                                 const std::vector<std::uint8_t>& tail = {}) {
  const std::uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels,
                                 std::uint8_t(pre_skip & 0xff), std::uint8_t(pre_skip >> 8), 0x80, 0xbb, 0, 0,
                                 std::uint8_t(std::uint16_t(gain) & 0xff), std::uint8_t(std::uint16_t(gain) >> 8), family};
  std::vector<std::uint8_t> h(sizeof head + tail.size());
  std::memcpy(h.data(), head, sizeof head);
  if (!tail.empty()) std::memcpy(h.data() + sizeof head, tail.data(), tail.size());
  return h;
}

TEST(OpusDecoder, OutputGainOfTheHeaderAndTheFallbackWithoutHeader) {
  const Packets p = demux(fixture("stereo.opus"));
  ASSERT_GT(p.data.size(), 100u);
  ASSERT_EQ(p.time_base.den, 48000);

  Params plain(p.extradata);
  auto base = opus::OpusDecoder::try_new(*plain.par, p.time_base);
  ASSERT_TRUE(base) << base.error();
  const auto reference = run_packets(**base, p);
  ASSERT_EQ(reference.size(), 144000u * 2);

  // -1 dB of output gain: every sample times 10^(-1/20).
  auto quieter = p.extradata;
  // The low byte comes first: -256 is 0xff00 in 16 bits, and 256 steps make one decibel.
  quieter[16] = 0x00;
  quieter[17] = 0xff;  // -256 in Q7.8
  Params gained(quieter);
  auto g = opus::OpusDecoder::try_new(*gained.par, p.time_base);
  ASSERT_TRUE(g) << g.error();
  const auto scaled = run_packets(**g, p);
  ASSERT_EQ(scaled.size(), reference.size());
  EXPECT_FLOAT_EQ(opus::linear_gain(-256), 0.8912509f);
  // The odd step alternates between left and right, so both channels get checked.
  for (std::size_t i = 0; i < reference.size(); i += 7)
    ASSERT_NEAR(scaled[i], reference[i] * 0.8912509f, 1e-7f) << i;

  // No header: family 0 from the container's stereo layout, the pre-skip from
  // its stated encoder delay; the same samples.
  Params bare({}, 2, true, p.initial_padding);
  auto fallback = opus::OpusDecoder::try_new(*bare.par, p.time_base);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)->layout(), (std::vector<decode::Position>{0, 1}));
  // Compared for exact equality: both ways of setting up the decoder must lead to the same decode,
  // not just a close one.
  EXPECT_EQ(run_packets(**fallback, p), reference);
}

TEST(OpusDecoder, DamagedPacketsAreSkippedOneByOne) {
  Packets p = demux(fixture("stereo.opus"));
  ASSERT_GT(p.data.size(), 100u);
  // The low two bits of the first byte select code 3, and the low six bits of the second ask for
  // 63 frames. At 20 ms each that is 1260 ms, far over the 120 ms a packet may hold.
  p.data[40] = {0xff, 0xff, 0xff};  // a code-3 packet with an impossible frame count
  p.data[41].resize(1);             // cut short
  p.data[42].clear();               // empty: no concealment of a "lost" packet
  // Keeps the length but fills it with a byte that is a valid start for a single-frame stereo
  // packet, so the decoder may well turn it into sound instead of an error.
  p.data[43].assign(p.data[43].size(), 0xfc);
  Params par(p.extradata);
  auto d = opus::OpusDecoder::try_new(*par.par, p.time_base);
  ASSERT_TRUE(d);
  std::size_t recoverable = 0;
  auto out = run_packets(**d, p, &recoverable);
  // A range, because some damaged packets can still be decoded. At most four may be lost, so at
  // least 144000 - 3840 = 140160 frames must come out: one bad packet must not take its neighbours
  // with it.
  EXPECT_GE(recoverable, 2u);
  EXPECT_LE(recoverable, 4u);
  EXPECT_GE(out.size(), (144000u - 4 * 960) * 2);
  EXPECT_LE(out.size(), 144000u * 2);
}

TEST(OpusDecoder, HeadersItRefuses) {
  const std::vector<std::uint8_t> five_one_tail = {4, 2, 0, 4, 1, 2, 3, 5};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> extra;
    int channels;
    bool layout;
    // The rows fall into two groups. A header that can be read but holds bad values is refused,
    // even when the container states a good layout. One that cannot be read is ignored, and then
    // the container's layout decides: stereo is accepted, while six channels or an unknown layout
    // are refused.
    std::string error;  // empty: accepted
  } cases[] = {
      {"stereo", header(2, 312, 0, 0), 2, true, ""},
      {"5.1 family 1", header(6, 312, 0, 1, five_one_tail), 6, true, ""},
      {"no channels", header(0, 312, 0, 0), 2, true, "opus: strumień bez kanałów"},
      {"no channels, family 1", header(0, 312, 0, 1, {1, 0}), 2, true, "opus: strumień bez kanałów"},
      {"family 0 with three channels", header(3, 312, 0, 0), 3, true, "opus: rodzina 0 dopuszcza tylko mono i stereo"},
      {"family 255", header(2, 312, 0, 255, {2, 0, 0, 1}), 2, true, "opus: nieobsługiwany układ kanałów"},
      {"family 2", header(4, 312, 0, 2, {4, 0, 0, 1, 2, 3}), 4, true, "opus: nieobsługiwany układ kanałów"},
      {"family 1 with nine channels", header(9, 312, 0, 1, {9, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), 9, true,
       "opus: nieobsługiwany układ kanałów"},
      {"mapping naming a missing stream", header(2, 312, 0, 1, {1, 0, 0, 7}), 2, true,
       "opus: dekoder odmówił układu kanałów"},
      {"more coupled than streams", header(2, 312, 0, 1, {1, 2, 0, 1}), 2, true, "opus: dekoder odmówił układu kanałów"},
      // Not usable as a header: too short, wrong magic, mapping table cut off.
      {"short header, stereo layout", {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2}, 2, true, ""},
      {"no header, no layout", {}, 2, false, "opus: nie znam układu kanałów strumienia"},
      {"no header, six channels", {}, 6, true, "opus: nie znam układu kanałów strumienia"},
      {"wrong magic, no layout", {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, false,
       "opus: nie znam układu kanałów strumienia"},
      {"family 1 table cut off, no layout", header(6, 312, 0, 1, {4, 2, 0}), 6, false,
       "opus: nie znam układu kanałów strumienia"},
  };
  for (const auto& c : cases) {
    Params par(c.extra, c.channels, c.layout);
    auto d = opus::OpusDecoder::try_new(*par.par, AVRational{1, 48000});
    if (c.error.empty()) {
      // error() may be read only when there is no decoder, hence the conditional here and the
      // ASSERT in the other branch.
      EXPECT_TRUE(d) << c.what << ": " << (d ? "" : d.error());
    } else {
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error(), c.error) << c.what;
    }
  }
  // The header is a good one, so only the codec id can cause the refusal.
  Params vorbis(header(2, 312, 0, 0));
  vorbis.par->codec_id = AV_CODEC_ID_VORBIS;
  auto v = opus::OpusDecoder::try_new(*vorbis.par, AVRational{1, 48000});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "opus: to nie jest strumień Opus");
}

TEST(OpusDecoder, ChannelLayouts) {
  using P = std::vector<decode::Position>;
  // The arguments are the mapping family and the channel count. The lists rise, which for 5.1
  // gives the tool's order FL FR FC LFE BL BR that the comparison with libopus depends on. An
  // empty list means the combination is not supported.
  EXPECT_EQ(opus::positions(0, 1), (P{0}));           // family 0 mono: front left
  EXPECT_EQ(opus::positions(1, 1), (P{2}));           // family 1 mono: front centre
  EXPECT_EQ(opus::positions(1, 3), (P{0, 1, 2}));
  EXPECT_EQ(opus::positions(1, 6), (P{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(opus::positions(1, 7), (P{0, 1, 2, 3, 8, 9, 10}));
  EXPECT_EQ(opus::positions(1, 8), (P{0, 1, 2, 3, 4, 5, 9, 10}));
  EXPECT_TRUE(opus::positions(0, 3).empty());
  EXPECT_TRUE(opus::positions(255, 2).empty());
}

TEST(OpusFileErrors, AWrongHeaderInTheFileGetsTheDecodersText) {
  TempDir d;
  std::ifstream in(fixture("stereo.webm"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto at = bytes.find("OpusHead");
  ASSERT_NE(at, std::string::npos);
  // One byte is replaced in place, so the file's length and the sizes stored in its elements still
  // hold.
  bytes[at + 9] = 3;  // three channels in family 0 (Matroska keeps no checksum over it)
  const std::string path = d.file("three.webm");
  // The unnamed stream closes at the end of the statement, so the bytes are on file before open
  // reads them.
  std::ofstream(path, std::ios::binary) << bytes;
  auto t = decode::open(path);
  ASSERT_FALSE(t);
  // The text before the second colon comes from opening the file, the rest from the decoder; the
  // reason must reach the caller unchanged.
  EXPECT_EQ(t.error(), "brak dekodera dla tego strumienia: opus: rodzina 0 dopuszcza tylko mono i stereo");
}

TEST(OpusFileErrors, TruncatedAndCorruptedFilesDecodeWhatTheyCan) {
  TempDir d;
  for (const char* name : {"stereo.opus", "surround.webm"}) {
    std::ifstream in(fixture(name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string half = bytes.substr(0, bytes.size() / 2);
    std::string damaged = bytes;
    // Overwrites 2000 bytes from a third of the way in, leaving the headers at the start intact.
    // The pattern depends only on the position, so each run sees the same damage.
    for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 2000; ++i) damaged[i] = char((i * 7919) & 0xff);
    for (auto [label, data] : {std::pair{"half", half}, std::pair{"damaged", damaged}}) {
      const std::string path = d.file(std::string(label) + "-" + name);
      std::ofstream(path, std::ios::binary) << data;
      auto t = decode::open(path);
      ASSERT_TRUE(t) << name << " " << label << ": " << t.error();
      // The limit below is 12000 frames, a quarter of a second, multiplied by the channel count.
      // It is kept low because how much survives depends on the container, and surround.webm lasts
      // only one second.
      auto s = test::decode_all(*t);
      EXPECT_GT(s.samples.size(), 48000u / 4 * t->info().channels) << name << " " << label;
    }
  }
}

}  // namespace
}  // namespace quelp::audio
