/*
 * Carries values between the audio engine registered in the app and the state module's plain
 * structs. A save pulls them out through `engine_values`, a loaded record goes back in through
 * `apply_engine`, and two setters forward single switches. Each call looks the engine up anew, so
 * no pointer to it is kept here.
 */
#include "state/engine_link.hpp"

#include "audio/engine.hpp"
#include "state/persisted.hpp"

namespace quelp::state {

std::optional<EngineValues> engine_values(shell::App& app) {
  auto* e = app.try_state<audio::Engine>();
  if (!e) return std::nullopt;
  auto snap = e->snapshot();
  auto eq = e->eq();
  EngineValues v;
  v.volume = snap.volume;
  v.balance = snap.balance;
  v.eq_on = eq.on;
  v.eq_preamp = eq.preamp;
  v.eq_bands.assign(eq.gains.begin(), eq.gains.end());
  v.eq_frequencies.assign(eq.bands.begin(), eq.bands.end());
  v.eq_qualities.assign(eq.qualities.begin(), eq.qualities.end());
  return v;
}

void apply_engine(shell::App& app, const Persisted& record) {
  auto* e = app.try_state<audio::Engine>();
  if (!e) return;
  e->set_volume(record.volume);
  e->set_balance(record.balance);
  // Parameters go in before the flag, so an equaliser switched on by the next line already has the
  // record's bands.
  e->set_eq(record.eq_bands, record.eq_frequencies, record.eq_qualities, record.eq_preamp);
  e->set_eq_on(record.eq_on);
}

void engine_skip_silence(shell::App& app, bool on) {
  if (auto* e = app.try_state<audio::Engine>()) e->set_skip_silence(on);
}

void engine_level_match(shell::App& app, bool on) {
  if (auto* e = app.try_state<audio::Engine>()) e->set_level_match(on);
}

}  // namespace quelp::state
