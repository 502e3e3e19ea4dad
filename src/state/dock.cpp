#include "state/dock.hpp"

#include <array>

#include "shell/window.hpp"
#include "state/save.hpp"

namespace quelp::state {
namespace {
constexpr std::array<std::string_view, 9> kReadyLabels = {"main",     "about",     "lyrics",    "options",  "library",
                                                          "playlist", "tube",      "equalizer", "turntable"};
}

void window_ready(shell::App& app, std::string_view label) {
  bool known = false;
  for (auto l : kReadyLabels) known = known || l == label;
  if (!known) return;
  auto& dock = app.state<Dock>();
  {
    auto set = dock.ready.lock();
    if (!set) return;
    set->emplace(label);
  }
  dock.ready_cond.notify_all();
}

bool wait_page_loaded(shell::App& app, std::string_view label, std::chrono::milliseconds limit) {
  auto& dock = app.state<Dock>();
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto set = dock.ready.lock();
  if (!set) return false;
  while (!set->contains(label)) {
    if (dock.ready_cond.wait_until(set.raw(), deadline) == std::cv_status::timeout) break;
    if (dock.ready.poisoned()) return false;
  }
  return set->contains(label);
}

void window_drag_started(shell::App& app, std::string_view label) {
  if (label != "main") return;
  auto& dock = app.state<Dock>();
  dock.dragging = true;
  if (auto main = app.window("main")) {
    auto g = main->geometry().outer;
    if (auto pos = dock.main_position.lock()) *pos = Position{g.x, g.y};
  }
}

void window_drag_finished(shell::App& app, std::string_view label) {
  if (label == "main") app.state<Dock>().dragging = false;
  save_soon(app);
}

}  // namespace quelp::state
