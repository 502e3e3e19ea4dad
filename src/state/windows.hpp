// The secondary windows: their table, the one function through which each comes
// into being, the visibility queries and the window commands of the pages.
//
// A secondary window is built hidden on first use and never destroyed by the
// program: closing it only hides it. The commands that build or place windows
// run on the blocking pool; every window request is carried out by the shell on
// the GUI thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/window.hpp"
#include "state/desktop.hpp"
#include "util/guarded.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::state {

// One row of the window table; sizes are inner sizes in logical pixels.
struct WindowSpec {
  std::string_view label;
  std::string_view title;
  shell::Size inner;
  shell::Size min;
  bool fixed;        // not resizable, maximum = minimum = inner
  bool maximizable;
};
// The row of `label` (exact match), or nothing.
const WindowSpec* window_spec(std::string_view label);
// The builder settings of a row: our page, hidden, frameless, transparent, off
// the task bar, centred.
shell::WindowConfig window_config(const WindowSpec& spec);

// The window of `label`, existing or newly built hidden from the table; a new
// window gets the active skin's glass. Unknown labels and failed builds log a
// warning and answer false. Over the application it runs as one step on the GUI
// thread, so two callers racing for a label end with one window.
bool secondary_window(Desktop& desktop, std::string_view label, shell::App* app = nullptr);
bool ensure_secondary_window(shell::App& app, std::string_view label);
std::shared_ptr<shell::Window> secondary_window(shell::App& app, std::string_view label);

// Visibility queries: false for a window that does not exist (never built by
// the query) or whose state cannot be read. GUI thread.
bool is_shown(Desktop& desktop, std::string_view label);
bool playlist_visible(shell::App& app);
bool library_visible(shell::App& app);
bool lyrics_visible(shell::App& app);
bool tube_visible(shell::App& app);
bool eq_visible(shell::App& app);
bool turntable_visible(shell::App& app);

// The options tab asked for by `options_show` until `options_tab` takes it.
extern Guarded<std::optional<std::string>> OPTIONS_TAB;

// ---- window commands (bodies; blocking where they build or place windows) ----
bool playlist_toggle(shell::App& app);
bool library_toggle(shell::App& app);
bool lyrics_toggle(shell::App& app);
bool eq_toggle(shell::App& app);
bool turntable_toggle(shell::App& app);
// Waits up to 5 s for the screen page's report before it shows the window; a page
// that has not reported by then is shown anyway and waited for up to
// `kTubeLateReport` more before the answer, so the first command reaches it.
inline constexpr std::chrono::seconds kTubeLateReport{20};
void tube_show(shell::App& app);
void tube_hide(shell::App& app);    // GUI thread
void lyrics_hide(shell::App& app);  // GUI thread
void options_show(shell::App& app, const std::optional<std::string>& tab);
std::optional<std::string> options_tab(shell::App& app);  // GUI thread
void show_about(shell::App& app);

void register_window_commands(ipc::Registry& registry);

}  // namespace quelp::state
