// The engine through the real ALSA path: a `file` device records what reached it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio/engine.hpp"
#include "audio/hook.hpp"
#include "audio/shared.hpp"
#include "support.hpp"
#include "util/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace quelp::audio {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

struct Bench {
  explicit Bench(const std::string& device_config = "") {
    ::unsetenv("QUELP_OUTPUT_RATE");
    test::use_alsa_config(dir, device_config.empty() ? test::file_device_config(out()) : device_config);
    auto e = Engine::create();
    if (!e) std::abort();
    engine = std::move(*e);
  }
  std::string out() const { return dir.file("out.raw"); }
  // A track with a constant offset, so its first sample is not 0.
  std::string make_track(const std::string& name, double seconds, int rate = 44100) {
    const std::string src = "aevalsrc=exprs='0.5+0.25*sin(2*PI*440*t)|-0.3+0.2*sin(2*PI*550*t)':s=" +
                            std::to_string(rate) + ":d=" + std::to_string(seconds);
    EXPECT_TRUE(test::ffmpeg_make(src, {"-c:a", "flac", "-sample_fmt", "s16"}, dir.file(name)));
    return dir.file(name);
  }
  TempDir dir;
  std::shared_ptr<Engine> engine;
};

// The recorded samples between the first and the last non-zero frame.
std::vector<float> audible(const std::vector<float>& raw, std::size_t ch) {
  std::size_t first = raw.size(), last = 0;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (raw[i] != 0.0f) {
      first = std::min(first, i);
      last = i;
    }
  if (first >= raw.size()) return {};
  first -= first % ch;
  last += ch - 1 - last % ch;
  return std::vector<float>(raw.begin() + std::ptrdiff_t(first), raw.begin() + std::ptrdiff_t(last + 1));
}

TEST(Engine, PlaysAFileBitExactAtRealTime) {
  Bench b;
  const std::string track = b.make_track("three.flac", 3);
  auto info = b.engine->load(track);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->total_frames, 132300u);
  EXPECT_TRUE(b.engine->snapshot().transparent);
  ASSERT_TRUE(b.engine->play());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::pair<double, double>> polls;  // elapsed, position
  ASSERT_TRUE(test::wait_for(
      [&] {
        auto s = b.engine->snapshot();
        polls.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), s.position);
        return s.finished;
      },
      6s));
  auto s = b.engine->snapshot();
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.underruns, 0u);
  for (auto [elapsed, position] : polls)
    if (elapsed > 0.3 && elapsed < 2.7) {
      EXPECT_NEAR(position, elapsed, 0.3) << "at " << elapsed;
    }
  EXPECT_GT(polls.back().first, 2.8);  // paced, not written at once
  b.engine.reset();                    // closes the stream

  auto recorded = audible(test::read_f32(b.out()), 2);
  auto ref = test::reference_decode(track, b.dir.file("ref.raw"));
  ASSERT_EQ(recorded.size(), ref.size());
  EXPECT_EQ(std::memcmp(recorded.data(), ref.data(), ref.size() * sizeof(float)), 0);
}

TEST(Engine, ConvertsToTheRequestedOutputRate) {
  Bench b;
  const std::string track = b.make_track("one.flac", 1);
  ::setenv("QUELP_OUTPUT_RATE", "+48000", 1);
  auto info = b.engine->load(track);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->sample_rate, 44100u);
  auto s = b.engine->snapshot();
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.source_rate, 44100u);
  EXPECT_FALSE(s.transparent);
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 4s));
  b.engine.reset();
  auto recorded = audible(test::read_f32(b.out()), 2);
  // The whole second, its end included.
  EXPECT_NEAR(double(recorded.size() / 2), 48000.0, 30.0);
  // The same waveform at the new rate (the converter's delay is compensated).
  double worst = 0;
  for (std::size_t i = 1000; i + 1000 < recorded.size() / 2; i += 13)
    worst = std::max(worst, std::fabs(recorded[i * 2] - (0.5 + 0.25 * std::sin(2 * M_PI * 440 * double(i) / 48000))));
  EXPECT_LT(worst, 0.01);
}

TEST(Engine, PauseSeekResumeAndStop) {
  Bench b;
  auto info = b.engine->load(b.make_track("two.flac", 2));
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(b.engine->play());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(b.engine->pause());
  std::this_thread::sleep_for(100ms);
  const double paused_at = b.engine->snapshot().position;
  EXPECT_GT(paused_at, 0.15);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.engine->snapshot().position, paused_at);
  EXPECT_FALSE(b.engine->snapshot().playing);

  ASSERT_TRUE(b.engine->seek(1.5));
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position == 1.5; }, 1s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.engine->snapshot().position, 1.5);  // still paused

  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 2s));
  EXPECT_FALSE(b.engine->snapshot().playing);
  // Play at the end: finished is cleared, then set again by the next callback.
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 1s));

  ASSERT_TRUE(b.engine->stop());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position == 0.0; }, 1s));
  EXPECT_FALSE(b.engine->snapshot().playing);
  EXPECT_FALSE(b.engine->snapshot().finished);
  // Negative seeks go to 0, seeks past the end to the last frame.
  ASSERT_TRUE(b.engine->seek(-3));
  ASSERT_TRUE(b.engine->seek(99));
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position == 2.0; }, 1s));
}

// A track shorter than the ring is decoded to its end at once; seeking back must
// play on from the new position, not end the track.
TEST(Engine, SeekAfterTheDecoderReachedTheEndKeepsPlaying) {
  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("short.flac", 1.5)));
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->shared().eof.load(); }, 2s));
  std::this_thread::sleep_for(800ms);
  for (double to : {0.5, 1.0, 0.2}) {
    ASSERT_TRUE(b.engine->seek(to));
    // Playing on from the new position; a seek may take 300 ms before that shows.
    EXPECT_TRUE(test::wait_for(
        [&] {
          auto s = b.engine->snapshot();
          return s.playing && !s.finished && s.position > to;
        },
        3s))
        << to;
  }
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 2s));
  EXPECT_EQ(b.engine->snapshot().underruns, 0u);
}

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Frames of the stereo f32 recording from byte `from` on that are not silence.
std::size_t sounding_frames(const std::string& path, std::uintmax_t from) {
  const auto raw = test::read_f32(path);
  std::size_t n = 0;
  for (std::size_t i = from / sizeof(float) / 2 * 2; i + 1 < raw.size(); i += 2)
    if (raw[i] != 0.0f || raw[i + 1] != 0.0f) ++n;
  return n;
}

// Bytes of `seconds` of stereo f32 at 44.1 kHz, as the file device records them.
constexpr std::uintmax_t recorded_bytes(double seconds) { return std::uintmax_t(seconds * 44100) * 2 * 4; }

// A write error no recovery mends (the file device writing into /dev/full answers
// EIO): the track moves to the device as it is now and plays on there, instead
// of the output thread stopping with `playing` still set.
TEST(Engine, AWriteErrorThatCannotBeRecoveredReopensTheTrack) {
  Bench b("pcm.!default { type file slave.pcm \"null\" file \"/dev/full\" format \"raw\" }\n");
  ASSERT_TRUE(b.engine->load(b.make_track("six.flac", 6)));
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().underruns > 0; }, 5s)) << "no write error seen";
  // The device mends: the same name, now recording.
  test::change_alsa_config(b.dir, test::file_device_config(b.out()));
  ASSERT_TRUE(test::wait_for([&] { return size_of(b.out()) > recorded_bytes(1.0); }, 10s))
      << "nothing reached the device after the error";
  auto s = b.engine->snapshot();
  EXPECT_TRUE(s.playing);
  // Pause, seek and play act again.
  ASSERT_TRUE(b.engine->pause());
  ASSERT_TRUE(b.engine->seek(1.0));
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position == 1.0; }, 3s));
  ASSERT_TRUE(b.engine->play());
  EXPECT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 1.5; }, 5s));
}

// Passes the signal through unchanged and keeps the decoder at most 100 ms ahead
// of playback, so that it meets its limit right after a seek.
class ShortLead final : public hook::TrackHook {
 public:
  std::string describe() const override { return "short lead"; }
  void process(std::uint64_t, std::size_t, std::span<float>) override {}
  std::optional<std::chrono::nanoseconds> max_lead() const override { return 100ms; }
};

// The oldest thread of this process with the given name (a new thread takes the
// name of the one that started it); 0 when none.
pid_t thread_named(const std::string& name) {
  pid_t oldest = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    const auto tid = pid_t(std::stol(task.path().filename().string()));
    if (std::getline(comm, got) && got == name && (oldest == 0 || tid < oldest)) oldest = tid;
  }
  return oldest;
}

// A seek during which the output met the end of the track (the callback cleared
// `playing`) restores `playing`; the decoder, which may have filled what it may
// fill and gone to sleep as for a paused track meanwhile, must be woken, or the
// sound stops once the ring runs dry. The end is staged by clearing `playing` as
// the callback does, the moment the decoder starts the seek. The engine's threads
// share one processor, where quelp-audio runs only while the others wait, and the
// hook's short lead stands in for the full ring: so the decoder always reaches its
// limit before `playing` is back.
TEST(Engine, ASeekThatRestoresPlayingKeepsTheDecoderGoing) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // inherited by the engine's threads
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{saved};

  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("seven.flac", 7)));
  b.engine->set_hook(std::make_shared<ShortLead>());
  // After the load, so the decoder and output threads keep the normal policy.
  const pid_t audio = thread_named("quelp-audio");
  ASSERT_NE(audio, 0);
  sched_param idle{};
  ASSERT_EQ(::sched_setscheduler(audio, SCHED_IDLE, &idle), 0);

  Shared& sh = b.engine->shared();
  ASSERT_TRUE(b.engine->play());
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 0.3; }, 5s));
  for (double to : {1.0, 3.0}) {
    std::atomic<bool> staged{false};
    const std::uint64_t before = sh.flush_request.load();
    std::thread end([&] {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (sh.flush_request.load() == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(100us);
      sh.playing.store(false);
      sh.finished.store(true);
      staged = true;
    });
    ASSERT_TRUE(b.engine->seek(to));
    end.join();
    ASSERT_TRUE(staged.load());
    const auto recorded = size_of(b.out());
    // More than the ring holds: the decoder kept going.
    EXPECT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > to + 2.5; }, 10s))
        << "stopped at " << b.engine->snapshot().position << " after a seek to " << to;
    EXPECT_GT(sounding_frames(b.out(), recorded), std::size_t(2.5 * 44100)) << to;
    EXPECT_TRUE(b.engine->snapshot().playing) << to;
  }
}

// Files of zeros (unfinished, preallocated downloads) are answered at once, so
// the load after them plays: the audio thread is not held reading them.
TEST(Engine, FilesOfZerosDoNotHoldTheNextLoad) {
  Bench b;
  const std::string good = b.make_track("good.flac", 2);
  for (const char* name : {"zeros.mp3", "zeros.flac"}) {
    const std::string zeros = b.dir.file(name);
    { std::ofstream create(zeros); }
    std::filesystem::resize_file(zeros, std::uintmax_t(1) << 30);  // sparse
    auto loaded = std::async(std::launch::async, [&] { return b.engine->load(zeros); });
    ASSERT_EQ(loaded.wait_for(20s), std::future_status::ready) << name;
    (void)loaded.get();  // refused, or opened: either way answered
    auto next = std::async(std::launch::async, [&] { return b.engine->load(good); });
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready) << name;
    auto info = next.get();
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(b.engine->play());
    EXPECT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 0.2; }, 5s)) << name;
  }
}

// A load that fails answers why; when the output device was at fault (the file
// opened), `audio_state` says so too, so the page can tell it from a file it
// cannot play. The file is opened first: a bad file is the file's fault on any
// device. The next load that opens clears it.
TEST(Engine, ALoadThatFailsOnTheOutputSaysSoInTheState) {
  struct Case {
    const char* what;
    std::string device;  // the default device's configuration
    bool good_file;
    std::string error;   // of the load
    bool output;         // audio_state tells the output failed
  };
  Bench b;
  const std::string good = b.make_track("good.flac", 0.5);
  const std::string bad = b.dir.file("bad.flac");
  std::ofstream(bad) << std::string(4096, 'x');
  const std::string working = test::file_device_config(b.out());
  const std::string missing = "pcm.!default { type hw card 99 }\n";
  const std::string unbuildable = test::file_device_config(b.dir.file("gone/out.raw"));
  const Case cases[] = {
      {"no default device", missing, true, "brak domyślnego urządzenia wyjściowego", true},
      {"a stream that cannot be opened", unbuildable, true,
       "nie mogę otworzyć strumienia audio: No such file or directory", true},
      {"a bad file on a working device", working, false, "", false},
      {"a bad file and no default device", missing, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::change_alsa_config(b.dir, c.device);
    auto r = b.engine->load(c.good_file ? good : bad);
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    auto s = b.engine->snapshot();
    EXPECT_EQ(s.error, c.output ? std::optional<std::string>(r.error()) : std::nullopt);
    EXPECT_FALSE(s.playing);
    if (c.output) {
      EXPECT_EQ(to_json(s)["error"], r.error());
    }
    // Cleared by a load that opens.
    test::change_alsa_config(b.dir, working);
    ASSERT_TRUE(b.engine->load(good));
    EXPECT_FALSE(b.engine->snapshot().error);
  }
}

TEST(Engine, CommandsBeforeAnyLoadAndAfterAFailedOne) {
  Bench b;
  auto s = b.engine->snapshot();
  EXPECT_EQ(s.position, 0.0);
  EXPECT_EQ(s.duration, 0.0);
  EXPECT_EQ(s.volume, 1.0f);
  EXPECT_EQ(s.balance, 0.5f);
  EXPECT_EQ(s.sample_rate, 0u);
  EXPECT_FALSE(s.transparent);
  for (auto st : {b.engine->play(), b.engine->pause(), b.engine->stop(), b.engine->seek(3)}) EXPECT_TRUE(st);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(b.engine->snapshot().playing);

  ASSERT_TRUE(b.engine->load(b.make_track("ok.flac", 1)));
  auto bad = b.engine->load(b.dir.file("missing.flac"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "nie mogę otworzyć " + b.dir.file("missing.flac") + ": No such file or directory");
  ASSERT_TRUE(b.engine->play());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(b.engine->snapshot().playing);  // the old track was closed first
}

TEST(Engine, VolumeBalanceAndTransparency) {
  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("t.flac", 0.5)));
  EXPECT_TRUE(b.engine->snapshot().transparent);
  b.engine->set_volume(0.99f);
  EXPECT_FALSE(b.engine->snapshot().transparent);
  b.engine->set_volume(1.7f);
  EXPECT_EQ(b.engine->snapshot().volume, 1.0f);
  EXPECT_TRUE(b.engine->snapshot().transparent);
  b.engine->set_volume(-0.2f);
  EXPECT_EQ(b.engine->snapshot().volume, 0.0f);
  b.engine->set_volume(1.0f);
  b.engine->set_balance(0.2f);
  EXPECT_FALSE(b.engine->snapshot().transparent);
  b.engine->set_balance(0.5f);
  const std::vector<float> g = {3.0f};
  b.engine->set_eq(g, {}, {}, 0.0f);
  EXPECT_TRUE(b.engine->snapshot().transparent);  // off
  b.engine->set_eq_on(true);
  EXPECT_FALSE(b.engine->snapshot().transparent);
  b.engine->set_level_match(false);
  EXPECT_EQ(b.engine->shared().gain.load(), 1.0f);
}

// The default device changes under a playing track: it moves there and plays on.
TEST(Engine, FollowsAChangeOfTheDefaultDevice) {
  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("long.flac", 4)));
  ASSERT_TRUE(b.engine->play());
  std::this_thread::sleep_for(700ms);
  test::change_alsa_config(b.dir, "pcm.!default { type null }\n");  // another device
  std::this_thread::sleep_for(1200ms);  // the check runs after 500 ms without commands
  struct stat before {};
  ::stat(b.out().c_str(), &before);
  std::this_thread::sleep_for(700ms);
  struct stat after {};
  ::stat(b.out().c_str(), &after);
  EXPECT_EQ(before.st_size, after.st_size) << "the old device still receives audio";
  auto s = b.engine->snapshot();
  EXPECT_TRUE(s.playing);
  EXPECT_GT(s.position, 1.8);
}

// The warnings of the engine's log target while it lives.
struct Warnings {
  std::shared_ptr<spdlog::logger> logger = quelp::log::target("quelp_lib::audio");
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  Warnings() {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    logger->sinks().push_back(sink);
  }
  ~Warnings() { logger->sinks().pop_back(); }
  bool has(const std::string& line) { return count(line) > 0; }
  std::ptrdiff_t count(const std::string& line) {
    auto all = sink->last_formatted();
    return std::count(all.begin(), all.end(), line);
  }
};

// A device lost again after every reopen (as the error callback reports one that
// fails at each first write), or one the track cannot be reopened on (its folder
// gone): the track is closed and the reason goes to the pages and the log,
// instead of the track being reopened for ever with its clock creeping, or the
// pages being left with a track that is no longer open. A new load clears it,
// and a device that works again plays.
TEST(Engine, ADeviceThatFailsForGoodClosesTheTrackWithItsReason) {
  struct Case {
    std::string what;
    std::string device;  // the default device the playing track meets
    std::string why;
  } const cases[] = {
      {"lost after every reopen", "lost", "urządzenie wyjściowe wciąż zawodzi: Input/output error"},
      {"the reopen fails", "gone",
       "nie mogę przenieść odtwarzania na nowe urządzenie: nie mogę otworzyć strumienia audio: No such file or "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Warnings warnings;
    const std::string track = b.make_track("six.flac", 6);
    ASSERT_TRUE(b.engine->load(track));
    ASSERT_TRUE(b.engine->play());
    ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 0.2; }, 5s));
    std::atomic<bool> done{false};
    std::thread losing;
    if (c.device == "gone") {
      test::change_alsa_config(b.dir, test::file_device_config(b.dir.file("gone/out.raw")));
      b.engine->shared().device_lost.store(true);  // as the error callback reports a vanished device
    } else {
      losing = std::thread([&] {
        while (!done) {
          b.engine->shared().device_error.store(-EIO);
          b.engine->shared().device_lost.store(true);
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    const bool told = test::wait_for([&] { return b.engine->snapshot().error.has_value(); }, 30s);
    done = true;
    if (losing.joinable()) losing.join();
    ASSERT_TRUE(told) << "no reason given; position " << b.engine->snapshot().position;
    auto s = b.engine->snapshot();
    EXPECT_EQ(s.error, c.why);
    EXPECT_FALSE(s.playing);
    EXPECT_TRUE(warnings.has("warning " + c.why) || warnings.has("warning zatrzymuję odtwarzanie: " + c.why));
    EXPECT_EQ(to_json(s)["error"], c.why);

    // No track stays open: a play does nothing (the load after it answers once the
    // play was handled).
    ASSERT_TRUE(b.engine->play());
    EXPECT_FALSE(b.engine->load(b.dir.file("missing.flac")));
    s = b.engine->snapshot();
    EXPECT_FALSE(s.playing);
    EXPECT_FALSE(s.error) << "a new load clears the reason";

    test::change_alsa_config(b.dir, test::file_device_config(b.out()));
    ASSERT_TRUE(b.engine->load(track));
    ASSERT_TRUE(b.engine->play());
    EXPECT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 1.0; }, 10s))
        << "position " << b.engine->snapshot().position << " playing " << b.engine->snapshot().playing;
    EXPECT_FALSE(b.engine->snapshot().error);
  }
}

// Halves the signal and keeps the decoder a quarter of a second ahead of playback.
class Half final : public hook::TrackHook {
 public:
  std::string describe() const override { return "half"; }
  void process(std::uint64_t, std::size_t, std::span<float> samples) override {
    for (auto& x : samples) x *= 0.5f;
  }
  std::optional<std::chrono::nanoseconds> max_lead() const override { return 250ms; }
};

// A named pipe the file device writes into, drained until `unplug` closes it: the
// device's next write then fails as that of an unplugged one does. Opened for
// reading and writing, so it never reads as ended while no stream holds it.
class PipeDevice {
 public:
  explicit PipeDevice(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) std::abort();
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) std::abort();
    reader_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) received_ += std::uintmax_t(n);
      }
      ::close(fd_);
    });
  }
  ~PipeDevice() { unplug(); }
  void unplug() {
    if (!stop_.exchange(true)) reader_.join();
  }
  const std::string& path() const { return path_; }
  std::uintmax_t received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uintmax_t> received_{0};
  std::thread reader_;
};

// The default device unplugged under a playing track (the pipe it writes into
// loses its reader once the configuration no longer names a device that opens).
// Having no default to move to counts as a failed reopen under the rule of a
// device that keeps failing: the track is closed with its reason instead of
// "playing" in silence for ever, and a default that comes back within the rule
// plays on. A working stream is left alone when the default stops opening, and
// one whose device stays is not touched at all.
TEST(Engine, AnUnpluggedDefaultDeviceIsFollowedUntilTheRuleGivesUp) {
  ::signal(SIGPIPE, SIG_IGN);  // a write into a pipe without a reader fails instead of ending the process
  const std::string failed_reopen =
      "warning nie mogę przenieść odtwarzania na nowe urządzenie: brak domyślnego urządzenia wyjściowego";
  const std::string gone = "urządzenie wyjściowe wciąż zawodzi: brak domyślnego urządzenia wyjściowego";
  struct Case {
    const char* what;
    bool missing;       // the configuration stops naming a device that opens
    bool unplug;        // then the device's pipe loses its reader
    bool back;          // a working default comes back after the first failed reopen
    std::string error;  // empty: plays on
  } const cases[] = {
      {"unplugged, no default ever again", true, true, false, gone},
      {"unplugged, a default back within the rule", true, true, true, ""},
      {"the default stops opening under a working stream", true, false, false, ""},
      {"nothing changes", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    Warnings warnings;
    PipeDevice pipe(b.dir.file("device.pipe"));
    // Truncating: a file device that must not truncate creates a file of its own beside the pipe.
    test::change_alsa_config(b.dir, "pcm.!default { type file slave.pcm \"null\" file \"" + pipe.path() + "\" format \"raw\" }\n");
    ASSERT_TRUE(b.engine->load(b.make_track("four.flac", 4)));
    ASSERT_TRUE(b.engine->play());
    ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 0.3 && pipe.received() > 0; }, 5s))
        << "position " << b.engine->snapshot().position << " received " << pipe.received();
    if (c.missing) test::change_alsa_config(b.dir, "pcm.!default { type hw card 99 }\n");
    if (c.unplug) pipe.unplug();

    if (!c.error.empty()) {
      ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().error.has_value(); }, 20s))
          << "no reason given; position " << b.engine->snapshot().position;
      auto s = b.engine->snapshot();
      EXPECT_EQ(s.error, c.error);
      EXPECT_FALSE(s.playing);
      EXPECT_EQ(to_json(s)["error"], c.error);
      // Three reopens failed, as many as a device lost after each may have.
      EXPECT_EQ(warnings.count(failed_reopen), 3);
      EXPECT_TRUE(warnings.has("warning zatrzymuję odtwarzanie: " + c.error));
      continue;
    }
    if (c.back) {
      ASSERT_TRUE(test::wait_for([&] { return warnings.has(failed_reopen); }, 10s)) << "the loss was not noticed";
      const std::string back = b.dir.file("back.raw");
      test::change_alsa_config(b.dir, test::file_device_config(back));
      EXPECT_TRUE(test::wait_for([&] { return size_of(back) > recorded_bytes(0.5); }, 10s))
          << "the returning device was not reopened";
      auto s = b.engine->snapshot();
      EXPECT_TRUE(s.playing);
      EXPECT_FALSE(s.error);
      EXPECT_GT(s.position, 0.3) << "it plays on where it was";
      continue;
    }
    // Played to its end, all of it into the pipe, without a reopen.
    EXPECT_TRUE(test::wait_for([&] { return b.engine->snapshot().finished; }, 15s))
        << "position " << b.engine->snapshot().position << " playing " << b.engine->snapshot().playing;
    EXPECT_FALSE(b.engine->snapshot().error);
    EXPECT_GE(pipe.received(), recorded_bytes(3.9));
    EXPECT_EQ(warnings.count(failed_reopen), 0);
  }
}

// The stereo frames of a recording that carry sound: the test tracks never reach
// 0 on the left, so an all-zero frame is the paused stream or an underrun.
std::vector<float> sounding(const std::vector<float>& raw) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
    if (raw[i] != 0.0f || raw[i + 1] != 0.0f) out.insert(out.end(), {raw[i], raw[i + 1]});
  return out;
}

// A hook installed while the ring holds two seconds decoded without it is heard
// within its lead: what lies beyond the lead is decoded again through it. The
// device gets every frame once, in order: the track's own sound up to a frame,
// the 20 ms crossfade from there, then only the hook's sound.
TEST(Engine, AHookInstalledWhilePlayingIsHeardWithinItsLead) {
  struct Case {
    const char* name;
    const char* output_rate;  // none: the file's own rate, bit for bit
    float tolerance;          // of the sound after the join, where the converter started again
  };
  for (const Case& c : {Case{"own rate", nullptr, 0.0f}, Case{"converted to 48 kHz", "48000", 1e-5f}}) {
    SCOPED_TRACE(c.name);
    Bench b;
    const std::string track = b.make_track("six.flac", 6);
    if (c.output_rate) ::setenv("QUELP_OUTPUT_RATE", c.output_rate, 1);
    ASSERT_TRUE(b.engine->load(track));
    const double rate = b.engine->snapshot().sample_rate;
    // The track's own sound as the device gets it: the reference decode, converted in one go.
    std::vector<float> dry = test::reference_decode(track, b.dir.file("ref.raw"));
    if (c.output_rate) {
      auto converter = Resample::create(44100, std::uint32_t(rate), 2);
      ASSERT_TRUE(converter);
      std::vector<float> converted;
      ASSERT_TRUE(converter->push(dry, converted));
      ASSERT_TRUE(converter->flush(converted));
      dry = std::move(converted);
    }
    ASSERT_TRUE(b.engine->play());
    ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 1.0; }, 10s));
    const std::size_t at_install = sounding(test::read_f32(b.out())).size() / 2;
    b.engine->set_hook(std::make_shared<Half>());
    ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 4.5; }, 20s));
    b.engine.reset();
    const std::vector<float> heard = sounding(test::read_f32(b.out()));
    const std::size_t frames = std::min(heard.size(), dry.size()) / 2;

    // Up to the join, the track's own sound bit for bit.
    std::size_t join = 0;
    while (join < frames && heard[join * 2] == dry[join * 2] && heard[join * 2 + 1] == dry[join * 2 + 1]) ++join;
    ASSERT_LT(join, frames) << "the hook was never heard";
    ASSERT_GE(join, at_install);
    EXPECT_LT(double(join - at_install) / rate, 1.0) << "heard " << double(join - at_install) / rate << " s late";
    // The crossfade moves from the one to the other; after it, the hook's sound alone.
    const std::size_t fade = std::size_t(rate / 50) + (c.output_rate ? 200 : 0);
    ASSERT_GT(frames, join + fade + std::size_t(rate));
    for (std::size_t i = join * 2; i < (join + fade) * 2; ++i) {
      const float lo = std::min(dry[i], 0.5f * dry[i]) - c.tolerance - 1e-6f;
      const float hi = std::max(dry[i], 0.5f * dry[i]) + c.tolerance + 1e-6f;
      ASSERT_TRUE(heard[i] >= lo && heard[i] <= hi) << "frame " << i / 2 << ": " << heard[i];
    }
    for (std::size_t i = (join + fade) * 2; i < frames * 2; ++i)
      ASSERT_NEAR(heard[i], 0.5f * dry[i], c.tolerance) << "frame " << i / 2 << ", " << i / 2 - join << " after the join";
  }
}

// Counts the jumps in the positions of the blocks it is given: one per seek that
// the decoder carried out. No lead limit.
class Jumps final : public hook::TrackHook {
 public:
  std::string describe() const override { return "jumps"; }
  void process(std::uint64_t position, std::size_t channels, std::span<float> samples) override {
    if (blocks.fetch_add(1) > 0 && position != next) jumps.fetch_add(1);
    next = position + samples.size() / channels;
  }
  std::optional<std::chrono::nanoseconds> max_lead() const override { return std::nullopt; }
  std::atomic<std::size_t> blocks{0}, jumps{0};
  std::uint64_t next = 0;
};

// Seeks queued behind each other (a held arrow key) collapse into the last, and a
// load does not carry out the seeks queued before it.
TEST(Engine, QueuedSeeksCollapseIntoTheLastAndALoadDropsThoseBeforeIt) {
  Bench b;
  const std::string first = b.make_track("first.flac", 10), second = b.make_track("second.flac", 1);
  ASSERT_TRUE(b.engine->load(first));
  ASSERT_TRUE(b.engine->play());
  auto jumps = std::make_shared<Jumps>();
  b.engine->set_hook(jumps);
  ASSERT_TRUE(test::wait_for([&] { return jumps->blocks.load() > 0; }, 10s));
  Shared& sh = b.engine->shared();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.engine->seek(1 + i % 7));
  ASSERT_TRUE(b.engine->seek(8.5));
  ASSERT_TRUE(test::wait_for([&] { return sh.base_frame.load() == std::uint64_t(8.5 * 44100); }, 30s));
  EXPECT_LT(jumps->jumps.load(), 20u) << "the seeks were carried out one by one";

  const std::size_t before = jumps->jumps.load();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.engine->seek(1 + i % 7));
  ASSERT_TRUE(b.engine->load(second));
  EXPECT_LT(jumps->jumps.load() - before, 20u) << "the load waited for the seeks before it";
  EXPECT_EQ(b.engine->snapshot().duration, 1.0);
}

// A stop finds a stopped track at its start and does nothing: no seek.
TEST(Engine, AStopOfAStoppedTrackDoesNothing) {
  Bench b;
  ASSERT_TRUE(b.engine->load(b.make_track("four.flac", 4)));
  ASSERT_TRUE(b.engine->play());
  Shared& sh = b.engine->shared();
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().position > 0.3; }, 10s));
  ASSERT_TRUE(b.engine->stop());
  ASSERT_TRUE(test::wait_for([&] { return sh.flush_request.load() == 1 && sh.base_frame.load() == 0; }, 10s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.engine->stop());
  ASSERT_TRUE(b.engine->play());  // behind the stops: once it plays, they were handled
  ASSERT_TRUE(test::wait_for([&] { return b.engine->snapshot().playing; }, 10s));
  EXPECT_EQ(sh.flush_request.load(), 1u);
  // A stop of the playing track does seek.
  ASSERT_TRUE(b.engine->stop());
  ASSERT_TRUE(test::wait_for([&] { return sh.flush_request.load() == 2; }, 10s));
}

}  // namespace
}  // namespace quelp::audio
