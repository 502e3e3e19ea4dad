// The audio engine is not part of this build yet: no values to gather, nothing to
// apply. When the engine is registered these bodies read `Engine::snapshot` and
// `Engine::eq`, call `Eq::set_parameters` and write the flags of `Shared`.
#include "state/engine_link.hpp"

#include "state/persisted.hpp"

namespace quelp::state {

std::optional<EngineValues> engine_values(shell::App&) { return std::nullopt; }

void apply_engine(shell::App&, const Persisted&) {}

void engine_skip_silence(shell::App&, bool) {}

void engine_level_match(shell::App&, bool) {}

}  // namespace quelp::state
