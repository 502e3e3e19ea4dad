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

struct FormatMap {
  SampleFormat ours;
  snd_pcm_format_t alsa;
};
constexpr FormatMap kFormats[] = {
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},  {SampleFormat::I32, SND_PCM_FORMAT_S32},
    {SampleFormat::I16, SND_PCM_FORMAT_S16},    {SampleFormat::I24, SND_PCM_FORMAT_S24},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},      {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::U16, SND_PCM_FORMAT_U16},    {SampleFormat::U32, SND_PCM_FORMAT_U32},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
};

constexpr std::uint32_t kCommonRates[] = {8000,  11025, 16000, 22050, 32000,  44100,  48000,
                                          64000, 88200, 96000, 176400, 192000, 352800, 384000};
constexpr unsigned kMaxChannels = 32;

class AlsaStream;

}  // namespace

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

std::optional<Device> Host::default_output() const {
  Pcm p;
  if (open_pcm(p, "default") < 0) return std::nullopt;
  return Device("default");
}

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

class AlsaStream final : public Stream {
 public:
  AlsaStream(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate, snd_pcm_uframes_t period,
             snd_pcm_uframes_t buffer, DataCallback data, ErrorCallback error)
      : pcm_(pcm),
        format_(format),
        channels_(channels),
        rate_(rate),
        period_(period),
        buffer_(buffer),
        data_(std::move(data)),
        error_(std::move(error)) {}

  void start_thread() { thread_ = std::thread([this] { run(); }); }

  ~AlsaStream() override {
    {
      std::lock_guard l(mutex_);
      state_.store(State::Quit);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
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

 private:
  void set_state(State s) {
    {
      std::lock_guard l(mutex_);
      if (state_.load() == State::Quit) return;
      state_.store(s);
    }
    wake_.notify_all();
  }

  void report(ErrorKind kind, int err) {
    if (error_) error_(StreamError{kind, alsa_text(err)});
  }

  // Writes one period; false after an error the stream cannot recover from.
  template <class T>
  bool write(const std::vector<T>& buf) {
    const T* at = buf.data();
    snd_pcm_uframes_t left = period_;
    while (left > 0) {
      if (state_.load(std::memory_order_relaxed) == State::Quit) return true;
      snd_pcm_sframes_t r = snd_pcm_writei(pcm_, at, left);
      if (r >= 0) {
        at += std::size_t(r) * channels_;
        left -= snd_pcm_uframes_t(r);
        continue;
      }
      if (r == -EAGAIN || r == -EINTR) continue;
      if (r == -ENODEV) {
        report(ErrorKind::DeviceGone, int(r));
        return false;
      }
      if (r == -EBADFD) {
        report(ErrorKind::ConfigInvalid, int(r));
        return false;
      }
      report(ErrorKind::Other, int(r));  // a device underrun (-EPIPE), a suspend, an I/O error
      if (snd_pcm_recover(pcm_, int(r), 1) < 0) return false;
    }
    return true;
  }

  template <class T>
  void loop(const std::function<void(std::span<T>)>& cb) {
    using clock = std::chrono::steady_clock;
    std::vector<T> buf(std::size_t(period_) * channels_);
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
          if (snd_pcm_pause(pcm_, 0) < 0) snd_pcm_prepare(pcm_);
        } else {
          snd_pcm_prepare(pcm_);
        }
        hw_paused = false;
        was_playing = true;
        next = clock::now();
      }
      cb(std::span<T>(buf));
      if (!write(buf)) {
        // The device is gone: no more callbacks until the stream is dropped.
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
          wake_.wait_until(l, next, [&] { return state_.load() == State::Quit; });
        }
      }
    }
  }

  void run() {
    name_this_thread("quelp-output");
    std::visit([this](auto& cb) { loop(cb); }, data_);
  }

  snd_pcm_t* pcm_;
  snd_pcm_format_t format_;
  unsigned channels_;
  unsigned rate_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_;
  DataCallback data_;
  ErrorCallback error_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<State> state_{State::Paused};
};

}  // namespace

Result<std::unique_ptr<Stream>> Device::build_output(const StreamConfig& config, DataCallback data,
                                                     ErrorCallback error) const {
  snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT;
  if (std::holds_alternative<std::function<void(std::span<std::int32_t>)>>(data)) format = SND_PCM_FORMAT_S32;
  if (std::holds_alternative<std::function<void(std::span<std::int16_t>)>>(data)) format = SND_PCM_FORMAT_S16;

  Pcm p;
  if (int r = open_pcm(p, pcm_); r < 0) return fail(alsa_text(r));
  auto check = [](int r) -> Status {
    if (r < 0) return fail(alsa_text(r));
    return {};
  };
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (auto s = check(snd_pcm_hw_params_any(p.pcm, hw)); !s) return std::unexpected(s.error());
  if (auto s = check(snd_pcm_hw_params_set_access(p.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)); !s)
    return std::unexpected(s.error());
  if (auto s = check(snd_pcm_hw_params_set_format(p.pcm, hw, format)); !s) return std::unexpected(s.error());
  if (auto s = check(snd_pcm_hw_params_set_channels(p.pcm, hw, config.channels)); !s)
    return std::unexpected(s.error());
  if (auto s = check(snd_pcm_hw_params_set_rate(p.pcm, hw, config.rate, 0)); !s) return std::unexpected(s.error());
  if (config.buffer_frames) {
    snd_pcm_uframes_t period = *config.buffer_frames;
    if (auto s = check(snd_pcm_hw_params_set_period_size_near(p.pcm, hw, &period, nullptr)); !s)
      return std::unexpected(s.error());
    snd_pcm_uframes_t buffer = period * 2;
    if (auto s = check(snd_pcm_hw_params_set_buffer_size_near(p.pcm, hw, &buffer)); !s)
      return std::unexpected(s.error());
  } else {
    unsigned buffer_us = 100'000, period_us = 25'000;
    (void)snd_pcm_hw_params_set_buffer_time_near(p.pcm, hw, &buffer_us, nullptr);
    (void)snd_pcm_hw_params_set_period_time_near(p.pcm, hw, &period_us, nullptr);
  }
  if (auto s = check(snd_pcm_hw_params(p.pcm, hw)); !s) return std::unexpected(s.error());
  snd_pcm_uframes_t period = 0, buffer = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  if (period == 0) return fail("urządzenie podało okres 0 ramek");

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(p.pcm, sw) == 0) {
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
    return fail(e.what());
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace quelp::audio::device
