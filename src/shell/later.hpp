// Work handed to a GLib main context's thread, in the order it was handed over.
#pragma once

#include <glib.h>

#include <functional>

namespace quelp::shell {

// Runs `fn` on the thread that iterates `context` (nullptr: the default one), at a
// later iteration, never inside this call, even on that very thread: work handed
// over from a worker before this call then always runs first. Exceptions that
// escape `fn` are logged. Any thread.
void run_later(GMainContext* context, std::function<void()> fn);

}  // namespace quelp::shell
