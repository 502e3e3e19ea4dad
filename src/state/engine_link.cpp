// The audio engine is not part of this build yet: no values to gather, nothing to
// apply. Once `audio::Engine` is registered these bodies become, with `e` its
// `app.try_state<audio::Engine>()`:
//   engine_values:       e->snapshot() (volume, balance) and e->eq() (on, preamp,
//                        gains, bands, qualities);
//   apply_engine:        e->set_volume, e->set_balance, e->set_eq(eq_bands,
//                        eq_frequencies, eq_qualities, eq_preamp), e->set_eq_on;
//   engine_skip_silence: e->set_skip_silence;  engine_level_match: e->set_level_match.
#include "state/engine_link.hpp"

#include "state/persisted.hpp"

namespace quelp::state {

std::optional<EngineValues> engine_values(shell::App&) { return std::nullopt; }

void apply_engine(shell::App&, const Persisted&) {}

void engine_skip_silence(shell::App&, bool) {}

void engine_level_match(shell::App&, bool) {}

}  // namespace quelp::state
