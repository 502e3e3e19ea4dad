// Restoring state.json at start-up: `apply` pushes a loaded record into the running
// program once per run, correcting every value that is out of its range.
#pragma once

#include "shell/app.hpp"
#include "state/persisted.hpp"

namespace quelp::state {

// In order: library, settings, visual kind, grip, thumb, language, skin, queue,
// engine, the rest of the settings, the main window's place, `restored`, the title
// refresh and the settings and library broadcasts, the windows saved as open, and
// the focus on the main window. Each step that fails logs and the next one runs.
// Start-up thread (the GUI thread during setup).
void apply(shell::App& app, Persisted record);

// The saved state at start-up: `load`, `apply`, then the saved skip-silence and
// level-match flags into the engine; from then on saves may write.
void restore_at_startup(shell::App& app);

}  // namespace quelp::state
