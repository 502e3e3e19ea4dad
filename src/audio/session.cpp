// Opening a track on the output device.
#include "audio/session.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "audio/output.hpp"
#include "audio/ring.hpp"
#include "audio/scan.hpp"
#include "audio/shared.hpp"
#include "util/log.hpp"

namespace quelp::audio {
namespace {

constexpr const char* kTarget = "quelp_lib::audio";

}  // namespace

// `release` comes first because assigning to a `std::thread` that is still joinable terminates the
// process; it detaches the old decoder thread.
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    release();
    commands = std::move(other.commands);
    path = std::move(other.path);
    device = std::move(other.device);
    stream = std::move(other.stream);
    decoder = std::move(other.decoder);
    running = other.running;
  }
  return *this;
}

Session::~Session() { release(); }

// The stream goes first, so no callback runs while the rest is taken down. The thread is detached
// because destroying a joinable one terminates the process. Calling this again on an emptied
// session does nothing.
void Session::release() {
  stream.reset();
  commands.reset();
  if (decoder.joinable()) decoder.detach();
}

void Session::pause_stream() {
  if (!running || !stream) return;
  if (auto r = stream->pause(); !r) {
    QLOG_WARN(kTarget, "urządzenie nie potrafi uśpić strumienia audio: {}", r.error());
    // `running` stays true when the device refuses, so a later `resume_stream` answers true
    // without starting the stream again.
    return;
  }
  running = false;
}

bool Session::resume_stream() {
  if (running) return true;
  if (!stream) return false;
  if (auto r = stream->play(); !r) {
    QLOG_WARN(kTarget, "nie mogę wznowić strumienia audio: {}", r.error());
    return false;
  }
  running = true;
  return true;
}

void Session::seek(std::uint64_t frame, bool keep_playing, const std::function<bool()>& abandon) {
  // The decoder's flush handshake needs the callback running.
  resume_stream();
  // A fresh channel for each seek, so a late answer to an earlier seek that timed out cannot be
  // taken for this one's.
  auto [ack, done] = chan::make<bool>();
  // The decoder thread holds the only sender: its end closes the channel.
  if (commands.send(decode::DecoderCmd{decode::DecoderCmd::Kind::Seek, frame, std::move(ack)})) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // With `abandon` the wait is cut into 2 ms slices so that it can be asked between them;
    // without it, one slice covers the whole 300 ms. Each wait is also cut to the time left before
    // the deadline.
    const auto slice = abandon ? std::chrono::milliseconds(2) : std::chrono::milliseconds(300);
    for (;;) {
      std::optional<bool> answer;
      const chan::Recv got = done.recv_for(std::min<std::chrono::steady_clock::duration>(
                                               slice, deadline - std::chrono::steady_clock::now()),
                                           answer);
      if (got == chan::Recv::Message) break;
      // A closed channel means the decoder side dropped its sender without answering, so waiting
      // longer would gain nothing.
      if (got == chan::Recv::Closed || std::chrono::steady_clock::now() >= deadline) {
        QLOG_WARN(kTarget, "dekoder nie potwierdził opróżnienia bufora po przewinięciu");
        break;
      }
      if (abandon()) return;
    }
  }
  // Also reached when the command could not be sent or no answer came: the stream resumed above
  // must not keep running for a paused track.
  if (!keep_playing) pause_stream();
}

void Session::shut_down() {
  (void)commands.send(decode::DecoderCmd{decode::DecoderCmd::Kind::Stop, 0, {}});
  // The join has to come before `release`, which would otherwise detach the thread and leave
  // nothing to wait for. A failed send is ignored, and the stream stays up until the decoder
  // thread has ended.
  if (decoder.joinable()) decoder.join();
  release();
}

// A null pointer, which `getenv` gives for an unset variable, is none, and so are "", "+" and
// "48k"; "+48000" gives 48000.
std::optional<std::uint32_t> parse_output_rate(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    // Checked after each digit: `v` is at most 4294967295 before the next step, so the
    // multiplication by ten cannot overflow 64 bits. "4294967296" is refused at its last digit.
    if (v > 4294967295ULL) return std::nullopt;
  }
  return std::uint32_t(v);
}

namespace {

std::unexpected<StartError> program_fault(std::string text) { return std::unexpected(StartError{std::move(text), false}); }
std::unexpected<StartError> output_fault(std::string text) { return std::unexpected(StartError{std::move(text), true}); }

}  // namespace

// The file, the device, the configuration and the converter are all settled before the first store
// into `shared`, so a failure up to there leaves the playback record untouched. Later failures
// return after it has been reset.
std::expected<std::pair<Session, TrackInfo>, StartError> start(const device::Host& host,
                                                               const std::shared_ptr<Shared>& shared,
                                                               const std::string& path, bool fresh) {
  // The file.
  auto opened = decode::open(path);
  if (!opened) return program_fault(opened.error());
  // Copied, because `opened` is moved into the decoder thread below while the info is still needed
  // for the return value.
  const TrackInfo info = opened->info();

  // The device and what it offers.
  auto dev = host.default_output();
  if (!dev) return output_fault(kNoDefaultDevice);
  std::optional<std::string> device_name;
  if (auto n = dev->name()) device_name = *n;
  auto ranges = dev->supported_output();
  if (!ranges) return output_fault(fmt::format("nie mogę odczytać możliwości urządzenia: {}", ranges.error()));
  if (ranges->empty()) return output_fault("urządzenie nie zgłasza żadnej konfiguracji wyjścia");

  // The configuration.
  const std::uint32_t wanted = parse_output_rate(std::getenv("QUELP_OUTPUT_RATE")).value_or(info.sample_rate);
  // An exact rate is tried first, the nearest only when no range holds it. A 44100 Hz file on a
  // device offering 48000 to 96000 Hz fails the first call, gets 48000 from the second, and so
  // needs the converter below.
  auto choice = output::pick(*ranges, info.channels, wanted, false);
  if (!choice) choice = output::pick(*ranges, info.channels, wanted, true);
  if (!choice)
    return output_fault(fmt::format("urządzenie nie przyjmuje dźwięku w {} kanałach ani w żadnej częstotliwości", info.channels));
  const std::uint32_t rate = choice->rate;
  const std::uint16_t channels = choice->channels;

  // A converter when the rates differ.
  std::optional<Resample> resampler;
  if (rate != info.sample_rate) {
    QLOG_INFO(kTarget, "przeliczam {} Hz → {} Hz", info.sample_rate, rate);
    // Converts in the file's own channel count, not the device's; the upmix is left to the output
    // callback.
    auto r = Resample::create(info.sample_rate, rate, info.channels);
    if (!r) return program_fault(r.error());
    resampler.emplace(std::move(*r));
  }

  // The sample ring: two seconds of device frames.
  auto [producer, consumer] = ring::make(std::size_t(rate) * channels * 2);

  // Reset the playback record for this track.
  Shared& sh = *shared;
  // These resets come before the decoder thread is spawned, so they cannot wipe what it sets for
  // this track, such as `eof` or a flush request.
  sh.sample_rate.store(rate);
  sh.source_rate.store(info.sample_rate);
  if (rate != 0 && rate != sh.eq.rate()) sh.eq.retune(rate);
  sh.channels.store(channels);
  sh.total_frames.store(info.total_frames);
  sh.base_frame.store(0);
  sh.played.store(0);
  sh.eof.store(false);
  sh.finished.store(false);
  sh.quiet_frames.store(0);
  if (fresh) {
    std::uint64_t load = 0;
    {
      std::lock_guard l(sh.scan_lock);  // a scan of the previous load applies before or after, never between
      sh.tail_start.store(0);
      sh.gain.store(1.0f);
      // `fetch_add` answers the old number, so one is added to get this load's own: 7 becomes 8 in
      // both places.
      load = sh.generation.fetch_add(1) + 1;
    }
    // Outside the lock's scope on purpose: for a cached file `begin` calls `apply` on this thread,
    // which takes `scan_lock` itself, and a `std::mutex` cannot be locked twice by one thread.
    if (sh.skip_silence.load() || sh.level_match.load()) scan::begin(path, shared, load);
  }
  sh.device_lost.store(false);
  sh.underruns.store(0);
  sh.flush_request.store(0);
  sh.flush_ack.store(0);
  sh.zero_ring();
  sh.bit_exact.store(choice->format == device::SampleFormat::F32 && !choice->upmix && !resampler);

  // The decoder thread.
  auto [commands, receiver] = chan::make<decode::DecoderCmd>();
  Session session;
  session.path = path;
  session.device = device_name;
  try {
    session.decoder = decode::spawn(std::move(*opened), std::move(resampler), std::move(receiver), shared,
                                    std::move(producer));
  } catch (const std::system_error& e) {
    return program_fault(fmt::format("nie mogę uruchomić dekodera: {}", e.what()));
  }
  // From here an early return destroys `session`, which drops this sender and lets the decoder
  // thread go.
  session.commands = std::move(commands);

  // Pre-fill: up to half a second for 200 ms of device frames.
  const std::size_t reserve = std::size_t(rate) * channels / 5;
  bool filled = false;
  for (int i = 0; i < 100; ++i) {
    if (consumer.size() >= reserve) {
      filled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only a warning: the stream is opened anyway, and the callback's `primed` flag keeps a ring
  // that is still filling from counting as an underrun.
  if (!filled) QLOG_WARN(kTarget, "bufor nie zdążył się napełnić — możliwe zacięcie na starcie");

  // The output stream with the callback.
  auto state = std::make_shared<output::CallbackState>(std::move(consumer), shared, channels, choice->upmix);
  device::DataCallback data;
  // The type of span in the callback must match the chosen format, as it selects the `fill`
  // overload and its conversion. `pick` chooses only these three formats, so the default branch is
  // a guard.
  switch (choice->format) {
    case device::SampleFormat::F32:
      data = std::function<void(std::span<float>)>([state](std::span<float> b) { output::fill(b, *state); });
      break;
    case device::SampleFormat::I32:
      data = std::function<void(std::span<std::int32_t>)>(
          [state](std::span<std::int32_t> b) { output::fill(b, *state); });
      break;
    case device::SampleFormat::I16:
      data = std::function<void(std::span<std::int16_t>)>(
          [state](std::span<std::int16_t> b) { output::fill(b, *state); });
      break;
    default:
      return output_fault(fmt::format("nieobsługiwany format próbek urządzenia: {}", device::debug_name(choice->format)));
  }
  device::StreamConfig config{channels, rate, choice->buffer};
  auto stream = dev->build_output(config, std::move(data),
                                  [shared](const device::StreamError& e) { output::on_stream_error(*shared, e); });
  if (!stream) return output_fault(fmt::format("nie mogę otworzyć strumienia audio: {}", stream.error()));
  session.stream = std::move(*stream);

  // Started, then paused at once.
  if (auto r = session.stream->play(); !r) return output_fault(fmt::format("nie mogę wystartować strumienia audio: {}", r.error()));
  // Set before the pause, since `pause_stream` does nothing while `running` is false. If the
  // device cannot pause, the session is returned with its stream still running and `running` true.
  session.running = true;
  session.pause_stream();

  return std::pair<Session, TrackInfo>(std::move(session), info);
}

}  // namespace quelp::audio
