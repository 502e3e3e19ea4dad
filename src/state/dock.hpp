// Docking state shared by the window functions. For now: the ready set, the
// labels whose page has reported `window_ready` (it only grows during a run).
#pragma once

#include <chrono>
#include <condition_variable>
#include <set>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "util/guarded.hpp"

namespace quelp::state {

struct Dock {
  Guarded<std::set<std::string, std::less<>>> ready;
  std::condition_variable ready_cond;
};

// Records a page's report; labels outside the nine known windows are ignored.
void window_ready(shell::App& app, std::string_view label);

// True when `label` is ready now or becomes ready within `limit`. Blocking: never
// on the GUI thread, which delivers the reports.
bool wait_page_loaded(shell::App& app, std::string_view label,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quelp::state
