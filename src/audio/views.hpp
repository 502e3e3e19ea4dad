// The engine's plain records as the pages and the other modules see them. Each
// serialises with `to_json` in the key order the pages expect (the dispatcher may
// re-order keys; the values are what count).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quelp_shared/json.hpp"

namespace quelp::audio {

// What a file holds, as opening it found. Answer of `audio_load` and of `probe`.
struct TrackInfo {
  std::string codec;                            // the codec registry's short name, "nieznany" when it has none
  std::uint32_t sample_rate = 0;                // Hz, the file's own rate (the source rate)
  std::uint16_t channels = 0;                   // channels delivered: 1 or 2 (more are folded to 2)
  std::optional<std::uint32_t> bits_per_sample; // as the container or codec states it
  double duration_seconds = 0;                  // total_frames / sample_rate; 0 when not known
  std::uint64_t total_frames = 0;               // frames at sample_rate; 0 = not known
};

// Playback as the pages poll it (`audio_state`), read from atomics without a lock.
struct Snapshot {
  double position = 0;            // seconds
  double duration = 0;            // seconds; 0 when not known
  bool playing = false;
  bool finished = false;          // the track reached its end (or its silent tail)
  float volume = 1.0f;            // 0..1
  float balance = 0.5f;           // 0..1, 0.5 is the centre
  std::uint32_t sample_rate = 0;  // Hz, output (device) rate
  std::uint32_t source_rate = 0;  // Hz, the file's rate
  std::uint16_t channels = 0;     // output (device) channels
  std::uint64_t underruns = 0;
  bool transparent = false;       // the samples reach the device bit for bit
  // Why the output failed with no track left open: playback closed the track on
  // its own (the output device kept failing, or vanished), or the last load could
  // not open the output device. None otherwise; a load that opens clears it, and
  // one that fails on the file leaves none.
  std::optional<std::string> error;
};

// The equaliser as its window shows it (`eq_state`) and as the saved state keeps it.
struct EqView {
  bool on = false;
  float preamp = 0;                     // dB
  std::array<float, 10> gains{};        // dB
  std::array<float, 10> bands{};        // centre frequencies, Hz
  std::array<float, 10> qualities{};    // Q
  std::array<float, 10> default_bands{};
  std::array<float, 10> default_qualities{};
  float range = 12;                     // gain and preamp limit, dB (both signs)
  float min_hz = 20;
  float max_hz = 20000;
  float min_q = 0.1f;
  float max_q = 10;
};

json::Json to_json(const TrackInfo& info);
json::Json to_json(const Snapshot& snapshot);
json::Json to_json(const EqView& view);

}  // namespace quelp::audio
