// The engine and its thread quelp-audio, which owns the device and the current track.
#include "audio/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "audio/analysis.hpp"
#include "audio/channel.hpp"
#include "audio/decode.hpp"
#include "audio/loopback.hpp"
#include "audio/session.hpp"
#include "audio/shared.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace quelp::audio {
namespace {

constexpr const char* kTarget = "quelp_lib::audio";
constexpr float kEpsilon = 1.0f / 8388608.0f;  // 2^-23
// How long Engine::listen (on the GUI thread) waits for the capture to start.
constexpr auto kListenWait = std::chrono::seconds(1);
// A device lost again this many times within kReopenWindow of reopening it fails
// for good: the track is closed instead of being reopened once more.
constexpr std::size_t kMaxReopens = 3;
constexpr auto kReopenWindow = std::chrono::seconds(5);

struct Cmd {
  enum class Kind { Load, Play, Pause, Stop, Seek } kind = Kind::Play;
  std::string path;                                           // Load
  chan::Sender<Result<TrackInfo>> reply;                      // Load
  double seconds = 0;                                         // Seek
};

// Seconds times a rate as a frame, truncated and saturated to u64.
std::uint64_t frames_of(double seconds, std::uint32_t rate) {
  const double v = seconds * rate;
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(v);
}

double position_of(const Shared& sh) {
  const std::uint32_t src = sh.source_rate.load(), out = sh.sample_rate.load();
  double p = 0;
  if (src) p += double(sh.base_frame.load()) / src;
  if (out) p += double(sh.played.load()) / out;
  return p;
}

void wake(Session& s) { (void)s.commands.send(decode::DecoderCmd{decode::DecoderCmd::Kind::Wake, 0, {}}); }

class AudioThread {
 public:
  AudioThread(chan::Receiver<Cmd> rx, std::shared_ptr<Shared> shared) : rx_(std::move(rx)), shared_(std::move(shared)) {}

  void run() {
    for (;;) {
      std::optional<Cmd> cmd;
      switch (rx_.recv_for(std::chrono::milliseconds(500), cmd)) {
        case chan::Recv::Message:
          handle_queued(std::move(*cmd));
          break;
        case chan::Recv::Closed:
          if (session_) {
            shared_->playing.store(false);
            session_->shut_down();
            session_.reset();
          }
          return;
        case chan::Recv::Empty:
          check_device();
          break;
      }
    }
  }

 private:
  void close_track() {
    if (!session_) return;
    shared_->playing.store(false);
    session_->shut_down();
    session_.reset();
  }

  // Tells the pages why the output failed and no track is open.
  void set_failure(std::string why) {
    std::lock_guard l(shared_->failure_lock);
    shared_->failure = std::move(why);
    shared_->failed.store(true);
  }

  // Closes the track for good and tells the pages why.
  void fail_track(std::string why) {
    close_track();
    reopens_.clear();
    set_failure(std::move(why));
  }

  void clear_failure() {
    if (!shared_->failed.load()) return;
    std::lock_guard l(shared_->failure_lock);
    shared_->failed.store(false);
    shared_->failure.clear();
  }

  // Handles `first` with every command queued behind it. A seek or stop followed
  // by another seek, stop or load in the same batch only changes the flags: the
  // later one puts the track where it must be, so a burst of seeks (a held arrow
  // key) costs one seek, and a load does not wait behind the seeks it replaces.
  void handle_queued(Cmd first) {
    batch_.clear();
    batch_.push_back(std::move(first));
    for (std::optional<Cmd> more; rx_.recv_for(std::chrono::milliseconds(0), more) == chan::Recv::Message; more.reset())
      batch_.push_back(std::move(*more));
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const auto moves = [](const Cmd& c) {
        return c.kind == Cmd::Kind::Seek || c.kind == Cmd::Kind::Stop || c.kind == Cmd::Kind::Load;
      };
      const bool replaced = std::any_of(batch_.begin() + std::ptrdiff_t(i) + 1, batch_.end(), moves);
      handle(batch_[i], replaced);
    }
    batch_.clear();
  }

  // For a seek under way: a load queued meanwhile closes the track anyway.
  std::function<bool()> load_queued() {
    return [this] { return rx_.any([](const Cmd& c) { return c.kind == Cmd::Kind::Load; }); };
  }

  // `replaced`: a later command of the same batch moves the track anyway.
  void handle(Cmd& cmd, bool replaced) {
    Shared& sh = *shared_;
    switch (cmd.kind) {
      case Cmd::Kind::Load: {
        stopped_ = false;
        (void)sh.hook.replace(nullptr);
        close_track();
        clear_failure();
        reopens_.clear();
        Result<TrackInfo> answer = fail("otwieranie pliku nie zakończyło się w czasie");
        try {
          auto started = start(host_, shared_, cmd.path, true);
          if (started) {
            session_.emplace(std::move(started->first));
            answer = std::move(started->second);
          } else {
            answer = std::unexpected(started.error().text);
            // The file opened: the output is at fault, and the pages are told so.
            if (started.error().output) set_failure(started.error().text);
          }
        } catch (const std::exception& e) {
          answer = fail(e.what());
        }
        (void)cmd.reply.send(std::move(answer));  // a requester that gave up is ignored
        break;
      }
      case Cmd::Kind::Play:
        if (!session_) break;
        stopped_ = false;
        sh.finished.store(false);
        sh.playing.store(true);
        if (session_->resume_stream())
          wake(*session_);
        else
          sh.playing.store(false);
        break;
      case Cmd::Kind::Pause:
        sh.playing.store(false);
        if (session_) {
          wake(*session_);
          session_->pause_stream();
        }
        break;
      case Cmd::Kind::Stop:
        sh.playing.store(false);
        sh.zero_ring();
        // A stopped track is at its start already.
        if (!session_ || replaced || stopped_) break;
        session_->seek(0, false, load_queued());
        stopped_ = true;
        break;
      case Cmd::Kind::Seek: {
        sh.zero_ring();
        sh.quiet_frames.store(0);
        stopped_ = false;
        if (!session_ || replaced) break;
        std::uint64_t frame = frames_of(std::max(cmd.seconds, 0.0), sh.source_rate.load());
        const std::uint64_t total = sh.total_frames.load();
        if (total != 0) frame = std::min(frame, total);
        const bool keep = sh.playing.load();
        session_->seek(frame, keep, load_queued());
        // An end the callback met while the seek was under way belonged to the old
        // position: a playing track goes on playing from the new one.
        // The decoder may have filled the ring meanwhile and gone to sleep for a
        // paused track: wake it, or the sound stops once the ring runs dry.
        if (keep && !sh.playing.load()) {
          sh.finished.store(false);
          sh.playing.store(true);
          wake(*session_);
        }
        break;
      }
    }
  }

  // Counts one more reopen of a lost device; false when kMaxReopens were counted
  // within kReopenWindow already, so the device fails for good.
  bool count_reopen() {
    const auto now = std::chrono::steady_clock::now();
    while (!reopens_.empty() && now - reopens_.front() > kReopenWindow) reopens_.pop_front();
    if (reopens_.size() >= kMaxReopens) return false;
    reopens_.push_back(now);
    return true;
  }

  void give_up(std::string why) {
    QLOG_WARN(kTarget, "zatrzymuję odtwarzanie: {}", why);
    fail_track(std::move(why));
  }

  // After 500 ms without commands: follow a lost or changed default device.
  void check_device() {
    Shared& sh = *shared_;
    if (!session_ || sh.finished.load()) return;
    // A lost device stays lost until the track moved: one that is missing now and
    // comes back later under the same name is still reopened.
    const bool lost = sh.device_lost.load();
    std::optional<std::string> name;
    if (auto dev = host_.default_output())
      if (auto n = dev->name()) name = std::move(*n);
    if (!name) {
      // A stream that works plays on while the default cannot be read.
      if (!lost) return;
      // Lost with no default to move to (a device unplugged): a reopen that failed.
      // The track keeps following the default and moves to one that comes back
      // within the rule; otherwise it closes, instead of "playing" in silence.
      if (count_reopen())
        QLOG_WARN(kTarget, "nie mogę przenieść odtwarzania na nowe urządzenie: {}", kNoDefaultDevice);
      else
        give_up(fmt::format("urządzenie wyjściowe wciąż zawodzi: {}", kNoDefaultDevice));
      return;
    }
    if (!lost && session_->device && *session_->device == *name) return;
    sh.device_lost.store(false);

    // A device that is lost again and again right after each reopen fails for good.
    if (!lost || *name != reopened_on_) reopens_.clear();
    if (lost) {
      if (!count_reopen()) {
        const int code = sh.device_error.load();
        give_up(fmt::format("urządzenie wyjściowe wciąż zawodzi: {}",
                            code ? device::error_text(code) : std::string("utracone po każdym otwarciu")));
        return;
      }
      reopened_on_ = *name;
    }

    const std::string path = session_->path;
    const bool was_playing = sh.playing.load();
    const std::uint64_t frame = frames_of(position_of(sh), sh.source_rate.load());
    QLOG_INFO(kTarget, "zmiana urządzenia wyjściowego — przenoszę odtwarzanie");
    close_track();
    auto started = start(host_, shared_, path, false);
    if (!started) {
      std::string why = fmt::format("nie mogę przenieść odtwarzania na nowe urządzenie: {}", started.error().text);
      QLOG_WARN(kTarget, "{}", why);
      fail_track(std::move(why));
      return;
    }
    Session s = std::move(started->first);
    s.seek(frame, false);
    if (was_playing) {
      sh.playing.store(true);
      if (s.resume_stream())
        wake(s);
      else
        sh.playing.store(false);
    }
    session_.emplace(std::move(s));
  }

  chan::Receiver<Cmd> rx_;
  std::shared_ptr<Shared> shared_;
  device::Host host_;
  std::optional<Session> session_;
  // When the track was reopened on `reopened_on_` after losing it, newest last.
  std::deque<std::chrono::steady_clock::time_point> reopens_;
  std::string reopened_on_;
  std::vector<Cmd> batch_;
  bool stopped_ = false;  // a stop put the track at its start; no play, seek or load since
};

}  // namespace

struct Engine::Inner {
  Guarded<chan::Sender<Cmd>> cmd;
  std::thread thread;
  Guarded<std::optional<chan::Sender<bool>>> listen;  // the stop signal of the running capture
  Guarded<Analyzer> analyzer;

  Status send(Cmd c) {
    auto l = cmd.lock();
    if (!l) return fail("wątek audio jest w stanie nieustalonym");
    if (!l->send(std::move(c))) return fail("wątek audio nie odpowiada");
    return {};
  }
};

Engine::Engine() : shared_(std::make_shared<Shared>()), inner_(std::make_unique<Inner>()) {}

Result<std::shared_ptr<Engine>> Engine::create() {
  std::shared_ptr<Engine> e(new Engine());
  auto [tx, rx] = chan::make<Cmd>();
  *e->inner_->cmd.lock() = std::move(tx);
  auto worker = std::make_shared<AudioThread>(std::move(rx), e->shared_);
  try {
    e->inner_->thread = std::thread([worker] {
      name_this_thread("quelp-audio");
      worker->run();
    });
  } catch (const std::system_error& err) {
    return fail(fmt::format("nie mogę uruchomić wątku audio: {}", err.what()));
  }
  return e;
}

Engine::~Engine() {
  unlisten();
  if (auto l = inner_->cmd.lock()) l->reset();
  if (inner_->thread.joinable()) inner_->thread.join();
}

Status Engine::play() { return inner_->send(Cmd{Cmd::Kind::Play, {}, {}, 0}); }
Status Engine::pause() { return inner_->send(Cmd{Cmd::Kind::Pause, {}, {}, 0}); }
Status Engine::stop() { return inner_->send(Cmd{Cmd::Kind::Stop, {}, {}, 0}); }
Status Engine::seek(double seconds) { return inner_->send(Cmd{Cmd::Kind::Seek, {}, {}, seconds}); }

Result<TrackInfo> Engine::load(const std::string& path) {
  auto [reply, answer] = chan::make<Result<TrackInfo>>();
  if (auto s = inner_->send(Cmd{Cmd::Kind::Load, path, std::move(reply), 0}); !s) return std::unexpected(s.error());
  // No answer in time, or the thread dropped the request: the same text.
  std::optional<Result<TrackInfo>> got;
  if (answer.recv_for(std::chrono::seconds(30), got) != chan::Recv::Message)
    return fail("otwieranie pliku nie zakończyło się w czasie");
  return std::move(*got);
}

Snapshot Engine::snapshot() const {
  const Shared& sh = *shared_;
  Snapshot s;
  s.position = position_of(sh);
  const std::uint32_t src = sh.source_rate.load();
  const std::uint64_t total = sh.total_frames.load();
  s.duration = src && total ? double(total) / src : 0.0;
  s.playing = sh.playing.load();
  s.finished = sh.finished.load();
  s.volume = sh.volume.load();
  s.balance = sh.balance.load();
  s.sample_rate = sh.sample_rate.load();
  s.source_rate = src;
  s.channels = sh.channels.load();
  s.underruns = sh.underruns.load();
  const float gain = sh.gain.load();
  if (sh.failed.load()) {
    std::lock_guard l(shared_->failure_lock);
    if (sh.failed.load()) s.error = sh.failure;
  }
  s.transparent = sh.bit_exact.load() && std::fabs(s.volume - 1.0f) < kEpsilon &&
                  std::fabs(s.balance - 0.5f) < kEpsilon && (gain == 0.0f || std::fabs(gain - 1.0f) < kEpsilon) &&
                  (!sh.eq.on() || sh.eq.flat());
  return s;
}

EqView Engine::eq() const { return shared_->eq.view(); }

std::array<float, 128> Engine::waveform() const { return audio::waveform(*shared_); }

std::array<float, 24> Engine::spectrum() {
  auto l = inner_->analyzer.lock();
  if (!l) return {};
  return l->levels(*shared_);
}

Status Engine::listen() {
  auto l = inner_->listen.lock();
  if (!l) return fail("podsłuch jest nie do użytku");
  if (*l) return {};  // a capture runs
  auto [stop, stop_rx] = chan::make<bool>();
  auto [started_tx, started] = chan::make<Status>();
  const std::uint64_t capture = shared_->capture.fetch_add(1) + 1;
  auto claim = std::make_shared<loopback::StartClaim>(loopback::Start::Pending);
  try {
    std::thread(loopback::run, shared_, capture, claim, std::move(started_tx), std::move(stop_rx)).detach();
  } catch (const std::system_error&) {
    return fail("wątek podsłuchu nie odpowiedział");
  }
  std::optional<Status> got;
  if (started.recv_for(kListenWait, got) != chan::Recv::Message) {
    // Giving up must win over a capture opening just now, or that capture would
    // later set its rate under a playing track.
    if (auto pending = loopback::Start::Pending; claim->compare_exchange_strong(pending, loopback::Start::Abandoned))
      return fail("wątek podsłuchu nie odpowiedział");
    // It started in the meantime: its answer is on the way.
    if (started.recv(got) != chan::Recv::Message) return fail("wątek podsłuchu nie odpowiedział");
  }
  if (!*got) return std::unexpected(got->error());  // `stop` goes with us, which ends the thread
  l->emplace(std::move(stop));
  return {};
}

void Engine::unlisten() {
  if (auto l = inner_->listen.lock()) {
    if (*l) {
      (void)(*l)->send(true);
      l->reset();
    }
  }
  shared_->listening.store(false);
  shared_->zero_ring();
}

void Engine::set_volume(float value) { shared_->volume.store(std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f)); }
void Engine::set_balance(float value) {
  shared_->balance.store(std::isnan(value) ? 0.5f : std::clamp(value, 0.0f, 1.0f));
}

void Engine::set_eq(std::span<const float> gains, std::span<const float> frequencies,
                    std::span<const float> qualities, float preamp) {
  shared_->eq.set_parameters(gains, frequencies, qualities, preamp);
}

void Engine::set_eq_on(bool on) { shared_->eq.set_on(on); }

void Engine::set_skip_silence(bool on) {
  shared_->skip_silence.store(on);
  shared_->quiet_frames.store(0);
}

void Engine::set_level_match(bool on) {
  std::lock_guard l(shared_->scan_lock);  // a scan's gain lands before the switch or not at all
  shared_->level_match.store(on);
  if (!on) shared_->gain.store(1.0f);
}

void Engine::set_hook(std::shared_ptr<hook::TrackHook> hook) { (void)shared_->hook.replace(std::move(hook)); }

Result<TrackInfo> probe(const std::string& path) {
  auto t = decode::open(path);
  if (!t) return std::unexpected(t.error());
  return t->info();
}

}  // namespace quelp::audio
