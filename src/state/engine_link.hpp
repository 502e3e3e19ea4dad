// What the state module reads from and writes into the audio engine. Without a
// registered engine (unit tests of the state alone) saving keeps the values stored
// in state.json and applying them does nothing.
#pragma once

#include <optional>
#include <vector>

#include "shell/app.hpp"

namespace quelp::state {

struct Persisted;

// The engine's saved values: playback snapshot and equaliser view.
struct EngineValues {
  float volume = 1.0f;   // 0..1
  float balance = 0.5f;  // 0..1, 0.5 centre
  bool eq_on = false;
  float eq_preamp = 0.0f;            // dB
  std::vector<float> eq_bands;       // band gains, dB
  std::vector<float> eq_frequencies;  // band centres, Hz
  std::vector<float> eq_qualities;
};

// Nothing while no engine is registered. Must not wait for the GUI thread.
std::optional<EngineValues> engine_values(shell::App& app);

// Volume and balance (already clamped by the caller), the equaliser parameters
// and its on flag, from a loaded record.
void apply_engine(shell::App& app, const Persisted& record);

// `Shared::skip_silence` = on, and its count of quiet output frames back to 0.
void engine_skip_silence(shell::App& app, bool on);
// `Shared::level_match` = on; switching it off sets the level gain to 1.0 at once.
void engine_level_match(shell::App& app, bool on);

}  // namespace quelp::state
