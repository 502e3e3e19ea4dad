/*
 * Keeps the id of the skin in use and the glass that goes with it, and carries a change to the
 * windows. `activate` records the id and hands over to `broadcast`, which stores the glass,
 * applies it through the current shell and emits the skin to the pages. `glass_window` gives a
 * single window the stored glass. The shell can be replaced, so `shell_mutex` guards its pointer.
 */
#include <mutex>

#include "shell/window.hpp"
#include "skins/skins.hpp"
#include "state/save.hpp"
#include "util/log.hpp"

namespace quelp::skins {

void Skins::set_active(std::string id) {
  auto l = active_.lock();
  if (l) *l = std::move(id);
}

std::string Skins::active_id() {
  auto l = active_.lock();
  if (!l) return kClassic;
  return *l;
}

void Skins::store_glass(std::optional<WindowGlass> glass) {
  auto l = glass_.lock();
  if (l) *l = std::move(glass);
}

std::optional<WindowGlass> Skins::stored_glass() {
  auto l = glass_.lock();
  if (!l) return std::nullopt;
  return *l;
}

namespace {

std::mutex shell_mutex;
std::shared_ptr<GlassShell> glass_shell;

// Makes the default shell on first use, also after a null one was set. The caller gets its own
// reference, so a concurrent `set_glass_shell` cannot destroy the shell while it is working.
std::shared_ptr<GlassShell> current_shell() {
  std::lock_guard l(shell_mutex);
  if (!glass_shell) glass_shell = std::make_shared<GlassShell>();
  return glass_shell;
}

}  // namespace

std::vector<std::shared_ptr<shell::Window>> GlassShell::windows(shell::App& app) { return app.windows(); }

Status GlassShell::set_effects(shell::Window& window, const std::optional<WindowGlass>& glass) {
  if (!glass) return window.set_effects(std::nullopt);
  shell::WindowEffects e;
  e.effects.assign(glass->effects.begin(), glass->effects.end());
  e.state = glass->state;
  e.radius = glass->radius;
  e.colour = glass->colour;
  return window.set_effects(e);
}

void set_glass_shell(std::shared_ptr<GlassShell> shell) {
  std::lock_guard l(shell_mutex);
  glass_shell = std::move(shell);
}

// Falls back in steps, from the stored id to the classic skin and then to a bare one with only an
// id and a name, so a caller gets a skin even when nothing loads.
Skin active(shell::App& app) {
  std::string id = kClassic;
  if (auto* s = app.try_state<Skins>()) id = s->active_id();
  if (auto skin = load(app, id)) return std::move(*skin);
  if (auto skin = load(app, kClassic)) return std::move(*skin);
  Skin fixed;
  fixed.id = kClassic;
  fixed.name = "Klasyczna";
  return fixed;
}

void broadcast(shell::App& app, const Skin& skin) {
  if (auto* s = app.try_state<Skins>()) s->store_glass(skin.window_glass);
  auto sh = current_shell();
  for (auto& w : sh->windows(app)) (void)sh->set_effects(*w, skin.window_glass);
  // One serialisation for every window, however many images the skin carries.
  try {
    app.emit_text("skin:changed", json::dump(to_json(skin)));
  } catch (const std::exception& e) {
    QLOG_WARN(kLog, "nie mogę rozgłosić skórki: {}", e.what());
  }
}

void glass_window(shell::App& app, shell::Window& window) {
  auto* s = app.try_state<Skins>();
  if (!s) return;
  auto glass = s->stored_glass();
  if (!glass) return;
  (void)current_shell()->set_effects(window, glass);
}

void activate(shell::App& app, const Skin& skin) {
  if (auto* s = app.try_state<Skins>()) s->set_active(skin.id);
  broadcast(app, skin);
  state::save_soon(app);
}

}  // namespace quelp::skins
