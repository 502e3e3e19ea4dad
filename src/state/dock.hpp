// Docking state shared by the window functions: the ready set, the labels whose
// page has reported `window_ready` (it only grows during a run), and the title-bar
// drag of the main window. Moving docked windows along and keeping windows on
// screen come with the window manager.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <set>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "util/guarded.hpp"

namespace quelp::state {

struct Position {
  int x = 0, y = 0;  // physical pixels
};

struct Dock {
  Guarded<std::set<std::string, std::less<>>> ready;
  std::condition_variable ready_cond;
  std::atomic<bool> dragging{false};            // a title-bar drag of the main window runs
  Guarded<std::optional<Position>> main_position;  // the main window's position at the drag's start
};

// The title bar's drag protocol; `label` is the dragged window.
void window_drag_started(shell::App& app, std::string_view label);
void window_drag_finished(shell::App& app, std::string_view label);

// Records a page's report; labels outside the nine known windows are ignored.
void window_ready(shell::App& app, std::string_view label);

// True when `label` is ready now or becomes ready within `limit`. Blocking: never
// on the GUI thread, which delivers the reports.
bool wait_page_loaded(shell::App& app, std::string_view label,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quelp::state
