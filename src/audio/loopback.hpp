// Capture of what the default output plays, for the visualiser while the
// embedded video player makes the sound: the capture callback feeds the analysis
// ring of `Shared` with the mean of each captured frame, so the spectrum and the
// waveform answer from it. Started by Engine::listen, stopped by Engine::unlisten.
//
// Each capture has a number (`Shared::capture`); a capture that ends or breaks
// clears `listening` and the ring only while it is still the last one started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/channel.hpp"
#include "audio/device.hpp"
#include "util/result.hpp"

namespace quelp::audio {
struct Shared;
}

namespace quelp::audio::loopback {

// Settles a capture's start between its thread and Engine::listen, which waits
// for it only so long: the side that moves it from Pending first decides. A
// capture that opens after the engine gave up touches nothing (the output's
// `sample_rate` above all).
enum class Start { Pending, Started, Abandoned };
using StartClaim = std::atomic<Start>;

// Opens and starts the capture on the loopback source, then, unless `claim` was
// abandoned meanwhile (the stream is then dropped and "podsłuch porzucony"
// answered), stores its rate into `sample_rate` and sets `listening`. Errors: "brak domyślnego urządzenia
// wyjściowego" (no loopback source), "nie znam ustawień wyjścia: {}",
// "nieobsługiwany format podsłuchu: {:?}", "nie mogę otworzyć podsłuchu: {}",
// "nie mogę uruchomić podsłuchu: {}".
Result<std::unique_ptr<device::Stream>> open(const std::shared_ptr<Shared>& shared, std::uint64_t capture,
                                              StartClaim* claim = nullptr);

// The capture's data callback: one ring value per frame (a shorter last chunk
// included), the sum of its samples over `channels`. Device layer's input thread;
// no lock, no allocation.
void feed(Shared& shared, std::span<const float> block, std::size_t channels);

// The capture thread (unnamed): opens (settling `claim`), reports the start on
// `started` (a closed channel is ignored), waits for a stop signal or the closure
// of `stop`, then drops the stream and, while it is the last capture, clears
// `listening` and the ring. A start nobody waits for any more is undone at once.
void run(std::shared_ptr<Shared> shared, std::uint64_t capture, std::shared_ptr<StartClaim> claim,
         chan::Sender<Status> started, chan::Receiver<bool> stop);

}  // namespace quelp::audio::loopback
