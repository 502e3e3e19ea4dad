// Memory the program can hand back once it is up.
#pragma once

#include "shell/app.hpp"

namespace quelp::shell {

// In `delay_ms`: hands the free pages of this process's heap (what the start-up
// allocated and let go) back to the system. GUI thread.
void release_startup_memory(App& app, unsigned delay_ms);

}  // namespace quelp::shell
