/*
 * Records the sound of the default output into the analysis ring for as long as its thread is kept
 * waiting. The thread opens the stream, reports success or failure once, then blocks until a stop
 * signal or the loss of the sender. The capture number tells captures apart, so that an old one
 * winding down leaves the state of a newer one alone.
 */
#include "audio/loopback.hpp"

#include <fmt/format.h>

#include "audio/shared.hpp"
#include "util/log.hpp"

namespace quelp::audio::loopback {
namespace {

constexpr const char* kTarget = "quelp_lib::audio::loopback";

// Clears what a capture leaves behind, unless a newer one runs.
void end_capture(Shared& sh, std::uint64_t capture) {
  if (sh.capture.load() != capture) return;
  sh.listening.store(false);
  sh.zero_ring();
}

}  // namespace

// Stores one mono value per frame, the mean of its channels: 0.5 and 0.1 become 0.3. An incomplete
// last frame is still divided by the full channel count. The position keeps growing and is wrapped
// just for indexing.
void feed(Shared& sh, std::span<const float> block, std::size_t channels) {
  if (channels == 0) return;
  std::uint64_t pos = sh.ring_pos.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < block.size(); i += channels) {
    const std::size_t n = std::min(channels, block.size() - i);
    float sum = 0;
    for (std::size_t c = 0; c < n; ++c) sum += block[i + c];
    sh.ring[pos % Shared::kRingCells].store(sum / float(channels));
    ++pos;
  }
  sh.ring_pos.store(pos, std::memory_order_relaxed);
}

Result<std::unique_ptr<device::Stream>> open(const std::shared_ptr<Shared>& shared, std::uint64_t capture,
                                              StartClaim* claim) {
  device::Host host;
  auto dev = host.default_loopback();
  if (!dev) return fail("brak domyślnego urządzenia wyjściowego");
  auto config = dev->default_config();
  if (!config) return fail(fmt::format("nie znam ustawień wyjścia: {}", config.error()));
  if (config->format != device::SampleFormat::F32)
    return fail(fmt::format("nieobsługiwany format podsłuchu: {}", device::debug_name(config->format)));
  const std::size_t channels = config->channels;
  Shared* sh = shared.get();  // the stream lives inside the capture thread, which holds `shared`
  auto stream = dev->build_input(
      device::StreamConfig{config->channels, config->rate, std::nullopt},
      [sh, channels](std::span<const float> block) { feed(*sh, block, channels); },
      [sh, capture](const device::StreamError& e) {
        QLOG_WARN(kTarget, "podsłuch wyjścia przerwany: {}", e.text);
        // An error arriving late from a replaced capture must not clear the flag its successor has
        // set.
        if (sh->capture.load() == capture) sh->listening.store(false);
      });
  if (!stream) return fail(fmt::format("nie mogę otworzyć podsłuchu: {}", stream.error()));
  if (auto s = (*stream)->play(); !s) return fail(fmt::format("nie mogę uruchomić podsłuchu: {}", s.error()));
  // Whichever side changes the claim from Pending first wins. On a loss the function returns
  // before touching `sample_rate` or `listening`, and the local stream is destroyed. Without a
  // claim the start always counts.
  if (Start pending = Start::Pending; claim && !claim->compare_exchange_strong(pending, Start::Started))
    return fail("podsłuch porzucony");  // too late: the engine stopped waiting
  shared->sample_rate.store(config->rate);
  shared->listening.store(true);
  QLOG_INFO(kTarget, "podsłuch wyjścia: {} Hz, {} kan.", config->rate, config->channels);
  return std::move(*stream);
}

void run(std::shared_ptr<Shared> shared, std::uint64_t capture, std::shared_ptr<StartClaim> claim,
         chan::Sender<Status> started, chan::Receiver<bool> stop) {
  auto stream = open(shared, capture, claim.get());
  if (!stream) {
    (void)started.send(std::unexpected(stream.error()));
    return;
  }
  if (!started.send(Status{})) {
    // The engine stopped waiting for us: undo the start.
    stream->reset();
    end_capture(*shared, capture);
    return;
  }
  started.reset();
  std::optional<bool> signal;
  (void)stop.recv(signal);  // a stop signal, or the engine dropped its sender
  // The stream has to go before the ring is zeroed, or its callback could write sound into the
  // cleared cells.
  stream->reset();          // the capture stops
  end_capture(*shared, capture);
}

}  // namespace quelp::audio::loopback
