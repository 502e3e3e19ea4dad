// The output callback called directly, the configuration choice and the equaliser.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>

#include "audio/decode.hpp"
#include "audio/eq.hpp"
#include "audio/hook.hpp"
#include "audio/output.hpp"
#include "audio/shared.hpp"

namespace quelp::audio {
namespace {

// Calls output::fill directly on the test thread, with no audio device: samples enter a ring, a
// fill call drains them, and the test checks the returned buffer together with the counters and
// flags in Shared. Rig joins the two ends, since its producer feeds the consumer held by
// CallbackState and both sides see the same Shared. Settings therefore have to be stored before
// the run they should affect. The later tests send sine waves and noise through the equaliser by
// the same rig, then use the equaliser from two threads. The last ones check the choice of a
// device configuration, the hook crossfade, the decoder's fill limit and the ring alone.
struct Rig {
  explicit Rig(std::size_t device_channels = 2, bool upmix = false, std::uint32_t rate = 48000,
               std::size_t capacity = 48000 * 4) {
    auto [p, c] = ring::make(capacity);
    producer = p;
    shared->sample_rate = rate;
    // Without this, run would return silence and leave the ring untouched, as the flush test shows
    // for a paused state.
    shared->playing = true;
    state = std::make_unique<output::CallbackState>(c, shared, device_channels, upmix);
  }
  // Capacity is counted in samples, so the default holds 96000 stereo frames. A partial push fails
  // here instead of quietly shortening the input.
  void feed(const std::vector<float>& s) { ASSERT_EQ(producer.push(s), s.size()); }
  std::vector<float> run(std::size_t frames) {
    // The filler is a value that no test expects, so a slot that fill leaves unwritten shows up.
    std::vector<float> out(frames * state->channels, -99.0f);
    output::fill(std::span<float>(out), *state);
    return out;
  }
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  ring::Producer producer;
  std::unique_ptr<output::CallbackState> state;
};

// The fixed seed makes each run use the same samples.
std::vector<float> noise(std::size_t n, float scale, unsigned seed = 1) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

TEST(OutputFill, NeutralPathIsBitExactEvenBeyondFullScale) {
  Rig r;
  // A scale of 1.5 puts samples past full scale, so a clamp on the neutral path would break the
  // comparison.
  auto in = noise(2 * 1000, 1.5f);
  in[0] = 1e-40f;  // a denormal passes untouched too
  r.feed(in);
  r.shared->eq.set_on(true);  // on but flat: still neutral
  auto out = r.run(1000);
  // Comparing bytes also catches changes that float equality hides, such as a zero that changed
  // its sign.
  EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
  EXPECT_EQ(r.shared->played.load(), 1000u);
  EXPECT_EQ(r.shared->underruns.load(), 0u);
}

TEST(OutputFill, VolumeBalanceAndClipping) {
  // At the centre each side gets the volume alone; a full turn gives one side sqrt2 and the other
  // 0. So 0.5 becomes 0.707, while 0.9 would reach 1.273 and is held at 1.
  struct Case {
    float volume, balance;
    float in;
    float left, right;
  } cases[] = {
      {0.5f, 0.5f, 0.8f, 0.4f, 0.4f},                          // centre: both sides 0.5 x, no clip
      {1.0f, 0.0f, 0.5f, 0.5f * std::numbers::sqrt2_v<float>, 0.0f},  // full left: sqrt2 x
      {1.0f, 0.0f, 0.9f, 1.0f, 0.0f},                          // ... clamped
      {1.0f, 1.0f, -0.9f, 0.0f, -1.0f},                        // full right, clamped
      {0.0f, 0.5f, 0.7f, 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    Rig r;
    r.shared->volume.store(c.volume);
    r.shared->balance.store(c.balance);
    r.feed(std::vector<float>(200, c.in));
    auto out = r.run(100);
    // This is the very first frame, so volume and balance must take effect at once, without a
    // ramp.
    EXPECT_NEAR(out[0], c.left, 1e-6) << c.volume << " " << c.balance;
    EXPECT_NEAR(out[1], c.right, 1e-6) << c.volume << " " << c.balance;
  }
}

TEST(OutputFill, MonoUpmixAndMonoDevice) {
  Rig up(2, true);
  up.shared->volume.store(0.5f);
  // The ring carries one channel here: 100 samples are 100 frames, each written to both outputs,
  // and played counts frames, not output samples.
  up.feed(std::vector<float>(100, 0.6f));
  auto out = up.run(100);
  EXPECT_NEAR(out[0], 0.3f, 1e-6);
  EXPECT_NEAR(out[1], 0.3f, 1e-6);
  EXPECT_EQ(up.shared->played.load(), 100u);

  Rig mono(1, false);
  mono.shared->volume.store(0.5f);
  mono.shared->balance.store(0.0f);  // no balance on one channel
  mono.feed(std::vector<float>(100, 0.6f));
  auto m = mono.run(100);
  // Balance 0 would give 0.3 x sqrt2 = 0.424 if it were applied to a single channel.
  EXPECT_NEAR(m[50], 0.3f, 1e-6);
}

TEST(OutputFill, LevelGainRisesWithA50msTimeConstant) {
  Rig r(2, false, 48000);
  r.shared->gain.store(2.0f);
  r.feed(std::vector<float>(2 * 4800, 0.25f));
  auto out = r.run(4800);
  // The gain closes this fraction of its remaining distance in each frame. 50 ms are 2400 frames,
  // so alpha is about 0.000417, and after 2400 frames the gain is 2 - 1/e = 1.632, which turns
  // 0.25 into 0.408.
  const float alpha = 1.0f - std::exp(-1.0f / (48000 * 0.05f));
  // After n frames the applied gain is 2 - (1 - alpha)^n.
  for (std::size_t n : {1u, 100u, 2400u, 4800u}) {
    const double g = 2.0 - std::pow(1.0 - alpha, double(n));
    EXPECT_NEAR(out[(n - 1) * 2], std::min(1.0, 0.25 * g), 1e-4) << n;
  }
}

TEST(OutputFill, FormatConversions) {
  // The scale is 32768, as 0.5 gives 16384. Positive full scale therefore has no exact value and
  // saturates at 32767, while -1.0 fits. NaN has to become silence.
  EXPECT_EQ(output::to_i16(1.0f), 32767);
  EXPECT_EQ(output::to_i16(-1.0f), -32768);
  EXPECT_EQ(output::to_i16(0.99999f), 32767);
  EXPECT_EQ(output::to_i16(0.5f), 16384);
  EXPECT_EQ(output::to_i16(std::nanf("")), 0);
  EXPECT_EQ(output::to_i32(1.0f), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int.
  EXPECT_EQ(output::to_i32(-1.0f), -2147483647 - 1);
  EXPECT_EQ(output::to_i32(2.0f), 2147483647);
  EXPECT_EQ(output::to_i32(std::nanf("")), 0);
  EXPECT_EQ(output::to_i32(-0.5f), -1073741824);

  Rig r;
  r.feed({0.5f, -0.25f});
  std::vector<std::int16_t> out(2);
  output::fill(std::span<std::int16_t>(out), *r.state);
  EXPECT_EQ(out[0], 16384);
  EXPECT_EQ(out[1], -8192);
}

TEST(OutputFill, EndOfTrackIsDetectedOnceAndNotCountedAsUnderrun) {
  Rig r;
  r.feed(std::vector<float>(2 * 300, 0.1f));
  auto first = r.run(256);  // a full callback: the ring is primed
  // With eof set, a short ring means the end and not a shortage. 300 - 256 leaves 44 frames, so
  // frame 43 is the last with sound, frame 44 is silent, and played stops at 300 instead of 512.
  r.shared->eof = true;
  auto second = r.run(256);  // 44 frames left, then the end
  EXPECT_EQ(second[2 * 43], 0.1f);
  EXPECT_EQ(second[2 * 44], 0.0f);
  EXPECT_TRUE(r.shared->finished.load());
  EXPECT_FALSE(r.shared->playing.load());
  EXPECT_EQ(r.shared->underruns.load(), 0u);
  EXPECT_EQ(r.shared->played.load(), 300u);
  // Further callbacks are silent and change nothing.
  r.shared->finished = false;  // as if the pages had seen it
  auto third = r.run(256);
  // The flag was cleared by hand above, so a callback that detected the end again would set it.
  EXPECT_FALSE(r.shared->finished.load());
  EXPECT_EQ(third[0], 0.0f);
}

TEST(OutputFill, UnderrunsCountOnlyAfterTheRingFilled) {
  Rig r;
  r.run(256);  // empty from the start: the ring is still filling
  EXPECT_EQ(r.shared->underruns.load(), 0u);
  r.feed(std::vector<float>(2 * 300, 0.1f));
  // This callback takes 256 of the 300 frames and is the first full one. The next finds only 44
  // and counts one underrun; as eof is not set, the track does not finish.
  r.run(256);
  r.run(256);  // ran dry before the end
  EXPECT_EQ(r.shared->underruns.load(), 1u);
  EXPECT_FALSE(r.shared->finished.load());
}

TEST(OutputFill, FlushEmptiesTheRingEvenWhilePaused) {
  Rig r;
  r.feed(std::vector<float>(2 * 1000, 0.3f));
  r.shared->playing = false;
  auto out = r.run(100);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(r.state->consumer.size(), 2000u);  // paused: untouched
  // The acknowledgement repeats the number of the request, so any value other than the initial one
  // serves here.
  r.shared->flush_request = 7;
  r.run(100);
  EXPECT_EQ(r.shared->flush_ack.load(), 7u);
  EXPECT_EQ(r.state->consumer.size(), 0u);
}

TEST(OutputFill, TwelveSecondsOfQuietEndTheTrackWhenSkippingSilence) {
  for (bool skip : {true, false}) {
    Rig r(2, false, 100);  // 100 Hz: twelve seconds are 1200 frames
    r.shared->skip_silence = skip;
    // The 1300 frames outlast both runs (1250 in total), so the ring never runs dry and only the
    // count of quiet frames can end the track: 1100 is below 1200, 1250 is above.
    r.feed(std::vector<float>(2 * 1300, 0.0005f));
    r.run(1100);
    EXPECT_FALSE(r.shared->finished.load());
    r.run(150);
    EXPECT_EQ(r.shared->finished.load(), skip);
    EXPECT_EQ(r.shared->playing.load(), !skip);
  }
}

TEST(OutputFill, AnalysisRingHoldsTheFrameMeans) {
  Rig r;
  r.shared->volume.store(0.5f);
  // The means are taken after the volume: (0.2 + 0.6) / 2 = 0.4, halved to 0.2.
  r.feed({0.2f, 0.6f, -0.2f, -0.6f});
  r.run(2);
  EXPECT_EQ(r.shared->ring_pos.load(), 2u);
  EXPECT_NEAR(r.shared->ring[0].load(), 0.2f, 1e-6);
  EXPECT_NEAR(r.shared->ring[1].load(), -0.2f, 1e-6);
}

// ---- the equaliser ----

double response_db(std::size_t band, float gain_db, std::uint32_t rate) {
  // Measures the gain in dB of a sine at the band's centre by comparing output and input power,
  // with the other nine bands at 0 dB.
  Rig r(1, false, rate, rate * 2);
  // The coefficients depend on the sample rate, and a new Eq starts at 44100, so without this the
  // band would be off its centre at other rates.
  r.shared->eq.retune(rate);
  std::vector<float> gains(10, 0.0f);
  gains[band] = gain_db;
  r.shared->eq.set_parameters(gains, {}, {}, 0.0f);
  r.shared->eq.set_on(true);
  const double f = kDefaultBands[band];
  const std::size_t n = rate;  // one second
  std::vector<float> in(n);
  // The amplitude of 0.2 leaves headroom: +12 dB is a factor of 3.98, so the peak of 0.796 is not
  // clamped.
  for (std::size_t i = 0; i < n; ++i) in[i] = float(0.2 * std::sin(2 * std::numbers::pi * f * double(i) / rate));
  r.feed(in);
  auto out = r.run(n);
  double a = 0, b = 0;
  // Skipping the first half keeps the filter's settling out of the sums.
  for (std::size_t i = n / 2; i < n; ++i) {  // steady state
    a += double(out[i]) * out[i];
    b += double(in[i]) * in[i];
  }
  // The factor is 10 and not 20 because a and b are sums of squares.
  return 10 * std::log10(a / b);
}

TEST(Equaliser, ResponseAtEachBandCentreMatchesItsGain) {
  for (std::size_t band = 0; band < 10; ++band)
    for (float g : {12.0f, -12.0f, 5.0f}) EXPECT_NEAR(response_db(band, g, 48000), g, 0.1) << band << " " << g;
}

TEST(Equaliser, ParametersAreCleanedAndPartialListsKeepTheRest) {
  Eq eq;
  // Gains are held to -12..12 and NaN becomes 0. A list shorter than ten changes only the bands it
  // covers.
  const std::vector<float> gains = {20.0f, -20.0f, std::nanf("")};
  eq.set_parameters(gains, {}, {}, 0.0f);
  auto v = eq.view();
  EXPECT_EQ(v.gains[0], 12.0f);
  EXPECT_EQ(v.gains[1], -12.0f);
  EXPECT_EQ(v.gains[2], 0.0f);
  EXPECT_EQ(v.bands[0], 60.0f);
  const std::vector<float> freqs = {5.0f, 30000.0f};
  // Infinity ends at the lower limit of 0.1, not at the upper limit of 10 that a plain clamp would
  // give.
  const std::vector<float> qs = {0.0f, 50.0f, std::numeric_limits<float>::infinity()};
  eq.set_parameters({}, freqs, qs, std::nanf(""));
  v = eq.view();
  EXPECT_EQ(v.bands[0], 20.0f);
  EXPECT_EQ(v.bands[1], 20000.0f);
  EXPECT_EQ(v.qualities[0], 0.1f);
  EXPECT_EQ(v.qualities[1], 10.0f);
  EXPECT_EQ(v.qualities[2], 0.1f);
  EXPECT_EQ(v.preamp, 0.0f);
  EXPECT_EQ(v.gains[0], 12.0f);  // kept
}

TEST(Equaliser, DefaultsAndUnityBands) {
  const float expected[10] = {0.9181369f, 1.3222394f, 1.5368419f, 1.7476431f, 1.0444365f,
                              1.1949383f, 1.4142135f, 2.6808453f, 4.0f,       4.0f};
  auto q = Eq::default_qualities();
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(q[i], expected[i], 1e-6) << i;
  Eq eq;
  EXPECT_EQ(eq.generation(), 2u);
  EXPECT_EQ(eq.rate(), 44100u);
  auto unity = peaking(16000, 6, 4, 32000);  // 16000 >= 0.45 x 32000
  EXPECT_EQ(unity.b0, 1.0f);
  EXPECT_EQ(unity.a1, 0.0f);
  // The limit is 0.45 x 32000 = 14400 Hz, so 14000 still gets a real filter where 16000 passes the
  // signal unchanged.
  auto live = peaking(14000, 6, 4, 32000);
  EXPECT_NE(live.b0, 1.0f);
}

TEST(Equaliser, PreampAloneScalesEverySample) {
  Rig r;
  // The factor is 10^(-6/20) = 0.5011872. The cascade must run for the preamp even though each
  // band is flat.
  r.shared->eq.set_parameters({}, {}, {}, -6.0f);
  r.shared->eq.set_on(true);
  auto in = noise(2 * 2000, 0.5f);
  r.feed(in);
  auto out = r.run(2000);
  EXPECT_TRUE(r.state->cascade.active());
  // The odd stride visits samples of both channels.
  for (std::size_t i = 0; i < in.size(); i += 97) EXPECT_NEAR(out[i], in[i] * 0.5011872f, 1e-4) << i;  // float rounding in ten filters
}

// Two writers (the GUI thread's eq_set and quelp-audio retuning for a new device)
// must leave coefficients that belong to the stored parameters and rate.
TEST(Equaliser, ConcurrentWritersLeaveMatchingCoefficients) {
  for (int round = 0; round < 20; ++round) {
    Eq eq;
    std::thread a([&] {
      for (int i = 0; i < 300; ++i) {
        std::vector<float> g(10, float(i % 13) - 6.0f);
        eq.set_parameters(g, {}, {}, 0.0f);
      }
    });
    std::thread b([&] {
      // The last pass sets 48000, and the other thread's last one (299 % 13 = 0) sets -6 dB, but
      // which thread finishes last varies. Coefficients computed from an outdated rate or gain
      // would remain after the joins.
      for (int i = 0; i < 300; ++i) eq.retune(i % 2 ? 48000 : 96000);
    });
    a.join();
    b.join();
    std::array<Biquad, 10> c;
    ASSERT_TRUE(eq.copy_coefficients(c));
    auto v = eq.view();
    for (int k = 0; k < 10; ++k) {
      // The same function with the same inputs gives the same bits, so exact equality is the right
      // test.
      auto want = peaking(v.bands[k], v.gains[k], v.qualities[k], eq.rate());
      ASSERT_EQ(c[k].b0, want.b0) << "round " << round << " band " << k;
      ASSERT_EQ(c[k].a1, want.a1);
    }
  }
}

// The callback never adopts a half-written set of coefficients.
TEST(Equaliser, ReaderNeverSeesTornCoefficients) {
  Eq eq;
  std::vector<float> lo(10, -6.0f), hi(10, 6.0f);
  auto set_of = [](float g) {
    std::array<Biquad, 10> c;
    // The rate has to match the one a new Eq starts with, as this test never retunes.
    for (int k = 0; k < 10; ++k) c[k] = peaking(kDefaultBands[k], g, Eq::default_qualities()[k], 44100);
    return c;
  };
  // The flat set counts as valid because the reader may copy before the first write.
  const auto flat = set_of(0), low = set_of(-6), high = set_of(6);
  auto same = [](const std::array<Biquad, 10>& a, const std::array<Biquad, 10>& b) {
    for (int k = 0; k < 10; ++k)
      if (a[k].b0 != b[k].b0 || a[k].b1 != b[k].b1 || a[k].b2 != b[k].b2 || a[k].a1 != b[k].a1 || a[k].a2 != b[k].a2)
        return false;
    return true;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i, ++writes) eq.set_parameters(i % 2 ? hi : lo, {}, {}, 0.0f);
  });
  int adopted = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // Waiting for 100 writes as well as 200 ms keeps a slowly starting writer thread from leaving
  // the reader with nothing to race against.
  while (std::chrono::steady_clock::now() < end || writes < 100) {
    std::array<Biquad, 10> c;
    // A refused copy is a normal outcome during a write and is simply tried again; only sets
    // reported as complete are compared.
    if (!eq.copy_coefficients(c)) continue;
    ++adopted;
    ASSERT_TRUE(same(c, flat) || same(c, low) || same(c, high)) << "a torn set after " << writes << " writes";
  }
  stop = true;
  writer.join();
  // Without this the test would also pass if no copy ever succeeded.
  EXPECT_GT(adopted, 0);
}

// ---- configuration choice ----

TEST(OutputPick, Preferences) {
  using device::ConfigRange;
  using device::SampleFormat;
  const std::pair<std::uint32_t, std::uint32_t> buf{64, 8192};
  std::vector<ConfigRange> only16 = {{2, SampleFormat::I16, 8000, 192000, buf}, {2, SampleFormat::U8, 8000, 192000, buf}};
  auto c = output::pick(only16, 2, 44100, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->format, SampleFormat::I16);
  // 2205 frames are 50 ms at 44100, which lies inside the device's range of 64 to 8192.
  EXPECT_EQ(c->buffer, 2205u);

  std::vector<ConfigRange> narrow = {{2, SampleFormat::F32, 44100, 48000, std::nullopt}};
  EXPECT_FALSE(output::pick(narrow, 2, 96000, false));
  // With the last argument true, a rate outside the range moves to the nearest end, here 48000;
  // with false there is no result.
  c = output::pick(narrow, 2, 96000, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rate, 48000u);
  // The device states no buffer range, so no size is chosen.
  EXPECT_FALSE(c->buffer);

  // Mono on a stereo-only device takes two channels and upmixes. F32 wins although I32 is listed
  // first.
  std::vector<ConfigRange> stereo_only = {{2, SampleFormat::I32, 1, 400000, buf}, {2, SampleFormat::F32, 1, 400000, buf}};
  c = output::pick(stereo_only, 1, 44100, false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->upmix);
  EXPECT_EQ(c->channels, 2);
  EXPECT_EQ(c->format, SampleFormat::F32);

  std::vector<ConfigRange> both = {{2, SampleFormat::F32, 1, 400000, buf}, {1, SampleFormat::I16, 1, 400000, buf}};
  c = output::pick(both, 1, 44100, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->channels, 1);  // mono first, whatever the format
  EXPECT_FALSE(c->upmix);

  std::vector<ConfigRange> six = {{6, SampleFormat::F32, 1, 400000, buf}};
  // Even with the rate left free, six channels do not serve a stereo source.
  EXPECT_FALSE(output::pick(six, 2, 44100, true));
  c = output::pick(narrow, 2, 0, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rate, 44100u);
}

// ---- track hook crossfade and the lead limit ----

struct Constant : hook::TrackHook {
  explicit Constant(float v) : value(v) {}
  std::string describe() const override { return "constant"; }
  // Ignores the input, so a mixed sample shows the hook's share of the fade directly.
  void process(std::uint64_t, std::size_t, std::span<float> s) override { std::fill(s.begin(), s.end(), value); }
  std::optional<std::chrono::nanoseconds> max_lead() const override { return std::chrono::milliseconds(250); }
  float value;
};

TEST(HookTransition, CrossfadesOver20Milliseconds) {
  hook::HookTransition t;
  auto h = std::make_shared<Constant>(1.0f);
  std::vector<float> block(2 * 1000, 0.0f);  // dry signal 0, hook signal 1, stereo
  t.process(h, 0, 2, 44100, block);
  // 882 frames of fade: frame i gets (i + 1) / 882 of the hook.
  EXPECT_NEAR(block[0], 1.0f / 882, 1e-6);
  EXPECT_NEAR(block[2 * 440], 441.0f / 882, 1e-6);
  // Frame 881 is the last of the fade and gets 882 / 882, the hook alone.
  EXPECT_EQ(block[2 * 881], 1.0f);
  EXPECT_EQ(block[2 * 999], 1.0f);
  EXPECT_EQ(t.voices(), 1u);
  // The same hook again: no new fade.
  std::fill(block.begin(), block.end(), 0.0f);
  t.process(h, 1000, 2, 44100, block);
  EXPECT_EQ(block[0], 1.0f);
  // Removed: fades back to the dry signal.
  std::fill(block.begin(), block.end(), 0.5f);
  t.process(nullptr, 2000, 2, 44100, block);
  // Now the hook is 1 and the dry signal 0.5, so the first frame has moved 1/882 of the way down
  // from 1.
  EXPECT_NEAR(block[0], 1.0f - 0.5f / 882, 1e-6);
  EXPECT_EQ(block[2 * 999], 0.5f);
}

TEST(HookTransition, AChangeSeenOnAnEmptyBlockStillFades) {
  hook::HookTransition t;
  auto h = std::make_shared<Constant>(1.0f);
  std::vector<float> empty;
  t.process(h, 0, 2, 48000, empty);
  // 20 ms at 48000 are 960 frames. An empty block uses none of them, so the next block starts the
  // fade at its first step.
  EXPECT_EQ(t.remaining(), 960u);
  std::vector<float> block(2 * 100, 0.0f);
  t.process(h, 0, 2, 48000, block);
  EXPECT_NEAR(block[0], 1.0f / 960, 1e-6);
}

TEST(FillLimit, FollowsTheHooksLead) {
  Shared sh;
  sh.sample_rate = 48000;
  sh.channels = 2;
  auto [p, c] = ring::make(48000 * 2 * 2);
  EXPECT_EQ(decode::fill_limit(p, sh), SIZE_MAX);
  sh.hook.replace(std::make_shared<Constant>(0.0f));
  // The lead of 250 ms is 12000 frames, or 24000 samples in stereo. Samples already waiting count
  // against it, so pushing 1000 leaves 23000. Without a hook there is no limit.
  EXPECT_EQ(decode::fill_limit(p, sh), 24000u);
  std::vector<float> some(1000, 0.0f);
  p.push(some);
  EXPECT_EQ(decode::fill_limit(p, sh), 23000u);
  // A poisoned hook slot lifts the limit, just as having no hook does.
  sh.hook.poison_for_test();
  EXPECT_EQ(decode::fill_limit(p, sh), SIZE_MAX);
}

TEST(SampleRing, WrapsAndRefusesWhatDoesNotFit) {
  auto [p, c] = ring::make(10);
  std::vector<float> a = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(p.push(a), 7u);
  std::vector<float> out(5);
  EXPECT_EQ(c.pop(out), 5u);
  // Two samples are left after the pop, so 8 of the 10 places are free. The push takes what fits,
  // wrapping past the end, and refuses the 16; the later pop then returns 6 to 15 in order.
  std::vector<float> b = {8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(p.push(b), 8u);  // room for 8
  std::vector<float> all(20);
  EXPECT_EQ(c.pop(all), 10u);
  EXPECT_EQ(all[0], 6.0f);
  EXPECT_EQ(all[9], 15.0f);
}

}  // namespace
}  // namespace quelp::audio
