// The device layer on alsa-lib.
#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/device.hpp"
#include "util/threads.hpp"

namespace quelp::audio::device {
namespace {

// Gives the audio engine its access to ALSA: finding the default output and loopback source,
// probing what a device supports, and running playback and capture streams. A Device opens its PCM
// anew for each query or stream, and a Pcm guard closes it unless a stream takes it over. Building
// a stream fixes the hardware parameters first, then constructs the stream, then starts its
// thread, which begins paused and makes no callback until play(). From then on the caller and the
// thread meet through a state guarded by a mutex and a condition variable. Setting Quit ends the
// thread, and the PCM is closed only after the thread is joined.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// alsa-lib prints its own complaints on standard error; ours carry the same text.
void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(ignore_alsa_message); });
}

std::string alsa_text(int err) { return snd_strerror(err); }

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

// Opening never waits for a busy device.
int open_pcm(Pcm& p, const std::string& name) {
  quiet_alsa();
  return snd_pcm_open(&p.pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
}

struct Sizes {
  snd_pcm_uframes_t period;
  snd_pcm_uframes_t buffer;
};

// Interleaved `format` at the config's channels and rate. A requested period
// size gets a buffer of `periods` of them; otherwise about 25 ms periods in a
// 100 ms buffer.
Result<Sizes> set_hardware(snd_pcm_t* pcm, snd_pcm_format_t format, const StreamConfig& config, unsigned periods) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  // Starts from the full configuration space; each later call narrows it. The first negative
  // result skips the remaining steps and becomes the error text below.
  int r = snd_pcm_hw_params_any(pcm, hw);
  if (r >= 0) r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (r >= 0) r = snd_pcm_hw_params_set_format(pcm, hw, format);
  if (r >= 0) r = snd_pcm_hw_params_set_channels(pcm, hw, config.channels);
  // Direction 0 asks for exactly this rate. A device that cannot run at it fails here instead of
  // playing at the wrong speed.
  if (r >= 0) r = snd_pcm_hw_params_set_rate(pcm, hw, config.rate, 0);
  if (r >= 0 && config.buffer_frames) {
    // A local copy, because the call writes back the period the device settled on. The buffer is
    // built from that value: a request for 1024 that becomes 1056 gives 2112 frames with two
    // periods.
    snd_pcm_uframes_t period = *config.buffer_frames;
    r = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_uframes_t buffer = period * periods;
    if (r >= 0) r = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  } else if (r >= 0) {
    // At 48000 Hz these aim for 4800 and 1200 frames. Both are only wishes: their results are
    // ignored, so a device that refuses them keeps its own sizes and the stream still opens.
    unsigned buffer_us = 100'000, period_us = 25'000;
    (void)snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr);
    (void)snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr);
  }
  // Until this call nothing is installed on the device. The sizes are read back afterwards because
  // the device may have rounded them, and the stream threads must work with the real ones.
  if (r >= 0) r = snd_pcm_hw_params(pcm, hw);
  if (r < 0) return fail(alsa_text(r));
  Sizes sizes{0, 0};
  snd_pcm_hw_params_get_period_size(hw, &sizes.period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &sizes.buffer);
  // A zero period would give the stream thread an empty buffer and a pacing time of zero, so it
  // would spin without moving any audio.
  if (sizes.period == 0) return fail("urządzenie podało okres 0 ramek");
  return sizes;
}

constexpr const char* kLoopbackPcm = "quelp_loopback";

// The loopback source when the ALSA configuration names none: the sound server's
// monitor of its default sink, that is, what the default output plays.
std::shared_ptr<void> builtin_monitor() {
  // Built once, on first use, and shared by later callers. A failure is remembered too: if the
  // text cannot be loaded the first time, later calls also get null. Until the shared pointer
  // takes over `top`, each failing step has to delete it by hand.
  static const std::shared_ptr<void> conf = []() -> std::shared_ptr<void> {
    static const char kText[] = "pcm.quelp_loopback { type pulse device \"@DEFAULT_MONITOR@\" }\n";
    snd_config_t* top = nullptr;
    if (snd_config_top(&top) < 0) return nullptr;
    snd_input_t* in = nullptr;
    if (snd_input_buffer_open(&in, kText, -1) < 0) {
      snd_config_delete(top);
      return nullptr;
    }
    const int r = snd_config_load(top, in);
    snd_input_close(in);
    if (r < 0) {
      snd_config_delete(top);
      return nullptr;
    }
    return std::shared_ptr<void>(top, [](void* c) { snd_config_delete(static_cast<snd_config_t*>(c)); });
  }();
  return conf;
}

// Looks for "pcm.<name>" in the user's and system's ALSA configuration. The reference taken here
// keeps the tree alive during the search and must be released before returning.
bool globally_defined(const char* pcm) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0 || !top) return false;
  snd_config_t* node = nullptr;
  const bool found = snd_config_search(top, (std::string("pcm.") + pcm).c_str(), &node) == 0;
  snd_config_unref(top);
  return found;
}

int open_capture(Pcm& p, const std::string& name, const std::shared_ptr<void>& conf) {
  quiet_alsa();
  // A private configuration is used for the lookup in place of the global one, so a name defined
  // only there can be opened. The caller's shared pointer keeps that tree alive during the call.
  if (conf)
    return snd_pcm_open_lconf(&p.pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK,
                              static_cast<snd_config_t*>(conf.get()));
  return snd_pcm_open(&p.pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
}

struct FormatMap {
  SampleFormat ours;
  snd_pcm_format_t alsa;
};
// The order matters: default_config() takes the first format that fits when its preferred ones are
// refused, and supported_output() lists its ranges in this order.
constexpr FormatMap kFormats[] = {
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},  {SampleFormat::I32, SND_PCM_FORMAT_S32},
    {SampleFormat::I16, SND_PCM_FORMAT_S16},    {SampleFormat::I24, SND_PCM_FORMAT_S24},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},      {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::U16, SND_PCM_FORMAT_U16},    {SampleFormat::U32, SND_PCM_FORMAT_U32},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
};

constexpr std::uint32_t kCommonRates[] = {8000,  11025, 16000, 22050, 32000,  44100,  48000,
                                          64000, 88200, 96000, 176400, 192000, 352800, 384000};
// Bounds the channel loop in supported_output(), since a software PCM can report a far larger
// maximum and each count is tried with each accepted format.
constexpr unsigned kMaxChannels = 32;

class AlsaStream;

}  // namespace

// `recovered` says whether snd_pcm_recover() already brought the stream back. After a suspend
// (-ESTRPIPE) that gives a quiet Resume; after another error, such as -EPIPE, it gives Underrun,
// which is reported while playback goes on. An error that could not be recovered means the device
// must be opened again.
WriteAction classify_write_error(int err, bool recovered) {
  switch (err) {
    case -EAGAIN:
    case -EINTR:
      return WriteAction::Retry;
    case -ENODEV:
    case -EBADFD:
      return WriteAction::Reopen;
    case -ESTRPIPE:
      return recovered ? WriteAction::Resume : WriteAction::Reopen;
    default:
      return recovered ? WriteAction::Underrun : WriteAction::Reopen;
  }
}

std::string error_text(int code) { return alsa_text(code); }

std::string_view debug_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

// The open is only a trial, and the guard closes the PCM on return. Since opening does not wait, a
// busy default device also counts as none.
std::optional<Device> Host::default_output() const {
  Pcm p;
  if (open_pcm(p, "default") < 0) return std::nullopt;
  return Device("default");
}

// A definition in the ALSA configuration wins, and then `config_` stays empty so that later opens
// use the global lookup. Otherwise the device carries the built-in tree with it. The trial open at
// the end makes sure that a returned device could be opened.
std::optional<Device> Host::default_loopback() const {
  Device d(kLoopbackPcm);
  d.capture_ = true;
  if (!globally_defined(kLoopbackPcm)) {
    d.config_ = builtin_monitor();
    if (!d.config_) return std::nullopt;
  }
  Pcm p;
  if (open_capture(p, d.pcm_, d.config_) < 0) return std::nullopt;
  return d;
}

// Each property is tested by itself against the full configuration space, because the test calls
// do not narrow it. Stereo is preferred, then mono, then the device's minimum, so a device that
// starts at four channels gives 4.
Result<DefaultConfig> Device::default_config() const {
  Pcm p;
  const int r = capture_ ? open_capture(p, pcm_, config_) : open_pcm(p, pcm_);
  if (r < 0) return fail(alsa_text(r));
  snd_pcm_hw_params_t* any;
  snd_pcm_hw_params_alloca(&any);
  if (int e = snd_pcm_hw_params_any(p.pcm, any); e < 0) return fail(alsa_text(e));
  DefaultConfig c;
  unsigned ch_min = 0;
  snd_pcm_hw_params_get_channels_min(any, &ch_min);
  if (snd_pcm_hw_params_test_channels(p.pcm, any, 2) == 0)
    c.channels = 2;
  else if (snd_pcm_hw_params_test_channels(p.pcm, any, 1) == 0)
    c.channels = 1;
  else
    c.channels = std::uint16_t(std::min(ch_min, 65535u));
  std::optional<SampleFormat> format;
  // The outer order is the preference; the inner loop only finds the matching ALSA format. A
  // device with I16 and I32 but no F32 therefore gets I16.
  for (SampleFormat want : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32}) {
    for (const auto& f : kFormats)
      if (f.ours == want && snd_pcm_hw_params_test_format(p.pcm, any, f.alsa) == 0) format = want;
    if (format) break;
  }
  if (!format)
    for (const auto& f : kFormats)
      if (snd_pcm_hw_params_test_format(p.pcm, any, f.alsa) == 0) {
        format = f.ours;
        break;
      }
  if (!format) return fail("urządzenie nie podaje formatu próbek");
  c.format = *format;
  if (snd_pcm_hw_params_test_rate(p.pcm, any, 48000, 0) == 0) {
    c.rate = 48000;
  } else if (snd_pcm_hw_params_test_rate(p.pcm, any, 44100, 0) == 0) {
    c.rate = 44100;
  } else {
    // Neither usual rate fits, so the device picks the one nearest to 48000 and writes it back: a
    // device that runs only at 96000 gives 96000.
    unsigned rate = 48000;
    int dir = 0;
    if (int e = snd_pcm_hw_params_set_rate_near(p.pcm, any, &rate, &dir); e < 0) return fail(alsa_text(e));
    c.rate = rate;
  }
  return c;
}

// Hardware gives the card's name followed by the PCM's; a PCM without a card gives its own name
// with the plugin type in brackets. The engine compares this text with the name of the open device
// to notice that the default has moved, so it should stay stable for one device.
Result<std::string> Device::name() const {
  Pcm p;
  if (int r = open_pcm(p, pcm_); r < 0) return fail(alsa_text(r));
  snd_pcm_info_t* info;
  snd_pcm_info_alloca(&info);
  if (int r = snd_pcm_info(p.pcm, info); r < 0) return fail(alsa_text(r));
  const int card = snd_pcm_info_get_card(info);
  const char* pcm_name = snd_pcm_info_get_name(info);
  if (card >= 0) {
    char* card_name = nullptr;
    std::string out;
    if (snd_card_get_name(card, &card_name) == 0 && card_name) {
      out = card_name;
      // alsa-lib allocated this string with malloc and leaves freeing it to the caller.
      free(card_name);
    } else {
      out = fmt::format("karta {}", card);
    }
    if (pcm_name && *pcm_name) out += fmt::format(": {}", pcm_name);
    return out;
  }
  return fmt::format("{} ({})", pcm_, snd_pcm_type_name(snd_pcm_type(p.pcm)));
}

Result<std::vector<ConfigRange>> Device::supported_output() const {
  Pcm p;
  if (int r = open_pcm(p, pcm_); r < 0) return fail(alsa_text(r));
  snd_pcm_hw_params_t* any;
  snd_pcm_hw_params_alloca(&any);
  if (int r = snd_pcm_hw_params_any(p.pcm, any); r < 0) return fail(alsa_text(r));
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  std::vector<ConfigRange> out;
  unsigned ch_min = 0, ch_max = 0;
  snd_pcm_hw_params_get_channels_min(any, &ch_min);
  snd_pcm_hw_params_get_channels_max(any, &ch_max);
  ch_min = std::max(ch_min, 1u);
  ch_max = std::min(ch_max, kMaxChannels);
  for (const auto& f : kFormats) {
    if (snd_pcm_hw_params_test_format(p.pcm, any, f.alsa) < 0) continue;
    for (unsigned ch = ch_min; ch <= ch_max; ++ch) {
      // Setting a parameter narrows the space for good, so each channel count starts from a fresh
      // copy of `any`.
      snd_pcm_hw_params_copy(hw, any);
      if (snd_pcm_hw_params_set_access(p.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) continue;
      if (snd_pcm_hw_params_set_format(p.pcm, hw, f.alsa) < 0) continue;
      if (snd_pcm_hw_params_set_channels(p.pcm, hw, ch) < 0) continue;
      unsigned rmin = 0, rmax = 0;
      int dir = 0;
      if (snd_pcm_hw_params_get_rate_min(hw, &rmin, &dir) < 0 || snd_pcm_hw_params_get_rate_max(hw, &rmax, &dir) < 0)
        continue;
      ConfigRange base;
      base.channels = std::uint16_t(ch);
      base.format = f.ours;
      snd_pcm_uframes_t bmin = 0, bmax = 0;
      if (snd_pcm_hw_params_get_buffer_size_min(hw, &bmin) == 0 && snd_pcm_hw_params_get_buffer_size_max(hw, &bmax) == 0)
        base.buffer = std::pair<std::uint32_t, std::uint32_t>(
            std::uint32_t(std::min<snd_pcm_uframes_t>(bmin, UINT32_MAX)),
            std::uint32_t(std::min<snd_pcm_uframes_t>(bmax, UINT32_MAX)));
      // A device with a few discrete rates is listed rate by rate, so a rate
      // between two of them is never taken for supported.
      bool continuous = true;
      std::vector<std::uint32_t> discrete;
      for (std::uint32_t r : kCommonRates) {
        if (r < rmin || r > rmax) continue;
        if (snd_pcm_hw_params_test_rate(p.pcm, hw, r, 0) == 0)
          discrete.push_back(r);
        else
          continuous = false;
      }
      // With limits of 44100 and 96000 where 64000 and 88200 are refused, this lists 44100, 48000
      // and 96000 separately. If no common rate inside the limits is refused, or none is accepted,
      // the device's own limits are given as one range.
      if (continuous || discrete.empty()) {
        base.min_rate = rmin;
        base.max_rate = rmax;
        out.push_back(base);
      } else {
        for (std::uint32_t r : discrete) {
          ConfigRange one = base;
          one.min_rate = one.max_rate = r;
          out.push_back(one);
        }
      }
    }
  }
  return out;
}

namespace {

enum class State { Paused, Playing, Quit };

// What both stream directions share: the PCM, the stream's own thread, and its
// paused / playing / quit state, which the thread waits on.
class AlsaThreadStream : public Stream {
 public:
  AlsaThreadStream(snd_pcm_t* pcm, ErrorCallback error) : pcm_(pcm), error_(std::move(error)) {}

  ~AlsaThreadStream() override {
    // Derived streams stop their thread first (see `stop_thread`); this only closes.
    snd_pcm_close(pcm_);
  }

  Status play() override {
    set_state(State::Playing);
    return {};
  }
  Status pause() override {
    set_state(State::Paused);
    return {};
  }

 protected:
  template <class F>
  void start_thread(F&& body) {
    thread_ = std::thread(std::forward<F>(body));
  }
  // Ends the thread; called by each derived destructor while its members still live.
  void stop_thread() {
    {
      // The state is atomic, but it is still changed under the mutex: otherwise the change could
      // fall between a waiter's check and its sleep, and the notification would be missed.
      std::lock_guard l(mutex_);
      state_.store(State::Quit);
    }
    wake_.notify_all();
    // Not joinable when the thread could not be started; the stream is then destroyed without one.
    if (thread_.joinable()) thread_.join();
  }

  void set_state(State s) {
    {
      std::lock_guard l(mutex_);
      // Quit is final. A late play() or pause() must not bring the state back, or the thread being
      // joined might never end.
      if (state_.load() == State::Quit) return;
      state_.store(s);
    }
    wake_.notify_all();
  }

  // Runs on the stream's own thread. The callback must not destroy the stream, since that would
  // make the thread join itself.
  void report(ErrorKind kind, int err) {
    if (error_) error_(StreamError{kind, alsa_text(err), err});
  }

  snd_pcm_t* pcm_;
  ErrorCallback error_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<State> state_{State::Paused};
};

class AlsaStream final : public AlsaThreadStream {
 public:
  AlsaStream(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate, snd_pcm_uframes_t period,
             snd_pcm_uframes_t buffer, DataCallback data, ErrorCallback error)
      : AlsaThreadStream(pcm, std::move(error)),
        format_(format),
        channels_(channels),
        rate_(rate),
        period_(period),
        buffer_(buffer),
        data_(std::move(data)) {}

  // Separate from the constructor so that the thread sees a complete object, and so that a failed
  // start still leaves a stream whose destructor closes the PCM.
  void start_thread() {
    AlsaThreadStream::start_thread([this] { run(); });
  }

  ~AlsaStream() override { stop_thread(); }

 private:

  // Writes one period; false after an error the stream cannot recover from, which
  // is reported as a lost device so that the track is opened again.
  template <class T>
  bool write(const std::vector<T>& buf) {
    const T* at = buf.data();
    snd_pcm_uframes_t left = period_;
    while (left > 0) {
      // Quit is no device error, so this returns true and the loop ends at its next look at the
      // state, with nothing reported.
      if (state_.load(std::memory_order_relaxed) == State::Quit) return true;
      snd_pcm_sframes_t r = snd_pcm_writei(pcm_, at, left);
      if (r >= 0) {
        // A write may take only part of the period. With 1200 frames left in stereo and 500
        // accepted, the pointer moves 1000 samples and 700 frames remain.
        at += std::size_t(r) * channels_;
        left -= snd_pcm_uframes_t(r);
        continue;
      }
      const int err = int(r);
      // The first two errors need only another try, and the last two are handled by opening the
      // device again, so recovery is not attempted for them.
      const bool recoverable = err != -EAGAIN && err != -EINTR && err != -ENODEV && err != -EBADFD;
      const bool recovered = recoverable && snd_pcm_recover(pcm_, err, 1) >= 0;
      switch (classify_write_error(err, recovered)) {
        case WriteAction::Retry:
        case WriteAction::Resume:
          continue;
        case WriteAction::Underrun:
          report(ErrorKind::Other, err);
          continue;
        case WriteAction::Reopen:
          report(err == -EBADFD ? ErrorKind::ConfigInvalid : ErrorKind::DeviceGone, err);
          return false;
      }
    }
    return true;
  }

  template <class T>
  void loop(const std::function<void(std::span<T>)>& cb) {
    using clock = std::chrono::steady_clock;
    std::vector<T> buf(std::size_t(period_) * channels_);
    // 1200 frames at 48000 Hz are 25 ms, and a buffer of 4800 frames is 100 ms.
    const auto period_time = std::chrono::nanoseconds(std::int64_t(period_) * 1'000'000'000 / rate_);
    const auto buffer_time = std::chrono::nanoseconds(std::int64_t(buffer_) * 1'000'000'000 / rate_);
    bool was_playing = false;
    bool hw_paused = false;
    auto next = clock::now();
    for (;;) {
      State s = state_.load();
      if (s == State::Quit) return;
      if (s == State::Paused) {
        if (was_playing) {
          // Keep what the device holds when it can pause; drop it otherwise.
          hw_paused = snd_pcm_pause(pcm_, 1) == 0;
          if (!hw_paused) snd_pcm_drop(pcm_);
          was_playing = false;
        }
        std::unique_lock l(mutex_);
        wake_.wait(l, [&] { return state_.load() != State::Paused; });
        continue;
      }
      if (!was_playing) {
        if (hw_paused) {
          // When the pause cannot be released, the stream is prepared again: what the device held
          // is lost, but new writes are accepted.
          if (snd_pcm_pause(pcm_, 0) < 0) snd_pcm_prepare(pcm_);
        } else {
          snd_pcm_prepare(pcm_);
        }
        hw_paused = false;
        was_playing = true;
        next = clock::now();
      }
      // The buffer is reused, so samples the callback leaves untouched are played again from the
      // previous period.
      cb(std::span<T>(buf));
      if (!write(buf)) {
        // Broken for good: no more callbacks until the stream is dropped.
        std::unique_lock l(mutex_);
        wake_.wait(l, [&] { return state_.load() == State::Quit; });
        return;
      }
      // A device that blocks sets the pace itself (it holds the audio written
      // ahead); one that swallows everything at once is paced by the clock.
      snd_pcm_sframes_t delay = 0;
      const bool device_clocked = snd_pcm_delay(pcm_, &delay) == 0 && delay > 0;
      const auto now = clock::now();
      if (device_clocked) {
        next = now;
      } else {
        next += period_time;
        if (next + buffer_time < now) next = now;  // fell far behind: do not rush to catch up
        if (next > now) {
          std::unique_lock l(mutex_);
          // Only Quit cuts this sleep short; a pause takes effect once the deadline has passed.
          wake_.wait_until(l, next, [&] { return state_.load() == State::Quit; });
        }
      }
    }
  }

  void run() {
    name_this_thread("quelp-output");
    std::visit([this](auto& cb) { loop(cb); }, data_);
  }

  snd_pcm_format_t format_;
  unsigned channels_;
  unsigned rate_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_;
  DataCallback data_;
};

}  // namespace

Result<std::unique_ptr<Stream>> Device::build_output(const StreamConfig& config, DataCallback data,
                                                     ErrorCallback error) const {
  // The callback's sample type decides the format, and the thread writes buffers of that same
  // type, so the two must agree. A callback taking neither 32-bit nor 16-bit integers gets float.
  snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT;
  if (std::holds_alternative<std::function<void(std::span<std::int32_t>)>>(data)) format = SND_PCM_FORMAT_S32;
  if (std::holds_alternative<std::function<void(std::span<std::int16_t>)>>(data)) format = SND_PCM_FORMAT_S16;

  Pcm p;
  if (int r = open_pcm(p, pcm_); r < 0) return fail(alsa_text(r));
  auto sizes = set_hardware(p.pcm, format, config, 2);
  if (!sizes) return std::unexpected(sizes.error());
  const auto [period, buffer] = *sizes;

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(p.pcm, sw) == 0) {
    // Playback starts by itself once one period is queued, without waiting for a full buffer. The
    // next setting wakes the writer when there is room for a whole period.
    snd_pcm_sw_params_set_start_threshold(p.pcm, sw, period);
    snd_pcm_sw_params_set_avail_min(p.pcm, sw, period);
    (void)snd_pcm_sw_params(p.pcm, sw);
  }
  // Blocking writes from here on: the stream thread waits for room on hardware.
  snd_pcm_nonblock(p.pcm, 0);

  auto stream = std::make_unique<AlsaStream>(p.pcm, format, config.channels, config.rate, period, buffer,
                                             std::move(data), std::move(error));
  p.pcm = nullptr;  // owned by the stream now
  try {
    stream->start_thread();
  } catch (const std::system_error& e) {
    // Returning destroys the stream, which closes the PCM; the guard no longer holds it.
    return fail(e.what());
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

namespace {

// A capture stream: reads one period at a time and hands it to the callback.
class AlsaCapture final : public AlsaThreadStream {
 public:
  AlsaCapture(snd_pcm_t* pcm, unsigned channels, unsigned rate, snd_pcm_uframes_t period, InputCallback data,
              ErrorCallback error)
      : AlsaThreadStream(pcm, std::move(error)),
        channels_(channels),
        rate_(rate),
        period_(period),
        data_(std::move(data)) {}

  void start_thread() {
    AlsaThreadStream::start_thread([this] { run(); });
  }

  ~AlsaCapture() override { stop_thread(); }

 private:

  void run() {
    name_this_thread("quelp-input");
    using clock = std::chrono::steady_clock;
    std::vector<float> buf(std::size_t(period_) * channels_);
    const auto period_time = std::chrono::nanoseconds(std::int64_t(period_) * 1'000'000'000 / rate_);
    bool running = false;
    // Pacing of a device that hands out data at once: the frames read since the
    // last read that had to wait are due at anchor + frames / rate.
    auto anchor = clock::now();
    std::uint64_t frames = 0;
    for (;;) {
      const State s = state_.load();
      if (s == State::Quit) return;
      if (s == State::Paused) {
        if (running) {
          // Unlike playback, captured audio is not kept across a pause, so the callback never gets
          // sound from before it.
          snd_pcm_drop(pcm_);
          running = false;
        }
        std::unique_lock l(mutex_);
        wake_.wait(l, [&] { return state_.load() != State::Paused; });
        continue;
      }
      if (!running) {
        snd_pcm_prepare(pcm_);
        // Started by hand because the loop waits for data before it reads; a stream that is only
        // prepared would deliver none.
        snd_pcm_start(pcm_);
        running = true;
        anchor = clock::now();
        frames = 0;
      }
      const auto before = clock::now();
      // Bounded waits, so that a silent device never holds up the end of the stream.
      const int ready = snd_pcm_wait(pcm_, 100);
      snd_pcm_sframes_t r = ready < 0 ? ready : snd_pcm_readi(pcm_, buf.data(), period_);
      if (ready == 0 || r == -EAGAIN || r == -EINTR) continue;
      // The error may come from the wait or from the read; both take the same path.
      if (r < 0) {
        if (r == -ENODEV) {
          report(ErrorKind::DeviceGone, int(r));
          break;
        }
        if (r == -EBADFD) {
          report(ErrorKind::ConfigInvalid, int(r));
          break;
        }
        // An overrun or a suspend: recovered, the capture goes on.
        if (snd_pcm_recover(pcm_, int(r), 1) < 0 || snd_pcm_start(pcm_) < 0) {
          report(ErrorKind::Other, int(r));
          break;
        }
        // The gap must not count as time owed, or the reads after it would be paced against a
        // stale start.
        anchor = clock::now();
        frames = 0;
        continue;
      }
      // A read may return less than a period, so only the frames that arrived are passed on.
      data_(std::span<const float>(buf.data(), std::size_t(r) * channels_));
      const auto now = clock::now();
      // With 25 ms periods the limit is 6.25 ms. A round that took at least that long needs no
      // extra delay, and the pacing starts afresh from here.
      if (now - before >= period_time / 4) {  // the device set the pace
        anchor = now;
        frames = 0;
        continue;
      }
      frames += std::uint64_t(r);
      // Computed from the total since the anchor, so rounding does not add up: at 48000 Hz, reads
      // of 1200 frames are due 25 ms, then 50 ms after it.
      const auto due = anchor + std::chrono::nanoseconds(std::int64_t(frames * 1'000'000'000 / rate_));
      if (due > now) {
        std::unique_lock l(mutex_);
        wake_.wait_until(l, due, [&] { return state_.load() == State::Quit; });
      }
    }
    // Broken: no more callbacks until the stream is dropped.
    std::unique_lock l(mutex_);
    wake_.wait(l, [&] { return state_.load() == State::Quit; });
  }

  unsigned channels_;
  unsigned rate_;
  snd_pcm_uframes_t period_;
  InputCallback data_;
};

}  // namespace

Result<std::unique_ptr<Stream>> Device::build_input(const StreamConfig& config, InputCallback data,
                                                    ErrorCallback error) const {
  Pcm p;
  if (int r = capture_ ? open_capture(p, pcm_, config_) : snd_pcm_open(&p.pcm, pcm_.c_str(), SND_PCM_STREAM_CAPTURE,
                                                                          SND_PCM_NONBLOCK);
      r < 0)
    return fail(alsa_text(r));
  // Capture is always float, and a requested period gets a buffer of four: 1024 frames give 4096.
  // The PCM stays non-blocking, because the thread does its waiting with a time limit before each
  // read.
  auto sizes = set_hardware(p.pcm, SND_PCM_FORMAT_FLOAT, config, 4);
  if (!sizes) return std::unexpected(sizes.error());
  const snd_pcm_uframes_t period = sizes->period;
  auto stream = std::make_unique<AlsaCapture>(p.pcm, config.channels, config.rate, period, std::move(data),
                                              std::move(error));
  p.pcm = nullptr;  // owned by the stream now
  try {
    stream->start_thread();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace quelp::audio::device
