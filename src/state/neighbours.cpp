// What saving and restoring touch in other modules. The skin store and the
// window manager are not part of this build yet; they fill their bodies when they
// arrive.
#include "state/neighbours.hpp"

#include "library/library.hpp"
#include "shell/window.hpp"
#include "skins/skins.hpp"
#include "state/persisted.hpp"
#include "state/settings.hpp"
#include "tags/tags.hpp"
#include "util/log.hpp"

namespace quelp::state {

// ---- library ----

void sync_queue_into_library(shell::App& app) {
  auto* library = app.try_state<library::Library>();
  if (!library) return;
  library->sync(app.state<playlist::Playlist>().view().entries);
}

void sync_library(shell::App& app, const std::vector<playlist::Entry>& entries) {
  if (auto* library = app.try_state<library::Library>()) library->sync(entries);
}

std::optional<LibraryValues> library_values(shell::App& app) {
  auto* library = app.try_state<library::Library>();
  if (!library) return std::nullopt;
  return library->guarded().with([](library::Inner& in) { return LibraryValues{in.nodes, in.active}; });
}

void restore_library(shell::App& app, std::vector<library::Node> nodes, std::optional<std::uint64_t> active,
                     std::vector<playlist::Entry> entries) {
  if (auto* library = app.try_state<library::Library>()) library->restore(std::move(nodes), active, std::move(entries));
}

void announce_library(shell::App& app) { library::announce(app); }

// ---- skins ----

std::optional<std::string> active_skin_id(shell::App& app) {
  auto* s = app.try_state<skins::Skins>();
  if (!s) return std::nullopt;
  return s->active_id();
}

void apply_skin(shell::App& app, const std::optional<std::string>& id) {
  auto* s = app.try_state<skins::Skins>();
  if (!id || !s) return;
  s->set_active(*id);
  skins::broadcast(app, skins::active(app));
}

// ---- tags ----

void refresh_titles(shell::App& app) { tags::refresh(app); }

// ---- windows ----

bool on_some_monitor(const std::vector<shell::Monitor>& monitors, int x, int y) {
  for (const auto& m : monitors) {
    const auto& r = m.full;
    if (r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height) return true;
  }
  return false;
}

std::optional<MainLayout> place_main_window(shell::App& app, const std::optional<MainLayout>& saved) {
  auto main = app.window("main");
  std::optional<MainLayout> current;
  if (main) {
    auto outer = main->geometry().outer;
    current = MainLayout{outer.x, outer.y};
  }
  if (!saved) return current;
  if (main && on_some_monitor(app.monitors(), saved->x, saved->y)) {
    if (auto st = main->set_position(saved->x, saved->y); !st)
      QLOG_WARN(kTarget, "nie mogę ustawić położenia okna głównego: {}", st.error());
    return saved;
  }
  QLOG_INFO(kTarget, "pomijam zapamiętane położenie okna głównego: poza monitorami");
  return current;
}

void set_main_anchor(shell::App&, const std::optional<MainLayout>&) {}
void reopen_windows(shell::App&, const Persisted&) {}
void keep_windows_on_screen(shell::App&) {}

}  // namespace quelp::state
