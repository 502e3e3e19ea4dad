/*
 * Carries the window interface over to the application's real windows. Each call looks its window
 * up by label again, so no window pointer is held between calls and a window that has gone is
 * noticed each time. Queries on a single window read its `geometry()` and return nothing for an
 * unknown label; requests on an existing window go through `request`, which turns an unknown label
 * into an error Status.
 */
#include "state/desktop.hpp"

namespace quelp::state {
namespace {

Status missing(std::string_view label) { return fail("nie ma okna " + std::string(label)); }

// Runs `f` on the window with this label and passes its Status back unchanged. `w` stays in scope
// until `f` returns, so the reference handed to `f` must not be kept for later.
template <class F>
Status request(shell::App& app, std::string_view label, F&& f) {
  auto w = app.window(label);
  if (!w) return missing(label);
  return std::forward<F>(f)(*w);
}

}  // namespace

std::vector<std::string> GtkDesktop::labels() {
  std::vector<std::string> out;
  for (auto& w : app_.windows()) out.push_back(w->label());
  return out;
}

bool GtkDesktop::exists(std::string_view label) { return app_.window(label) != nullptr; }

// An unknown label also gives false, so a caller such as `sync_minimize` passes over a window that
// vanished after `labels` listed it.
bool GtkDesktop::single_page(std::string_view label) { return exists(label) && label != "youtube-web"; }

std::optional<Rect> GtkDesktop::outer(std::string_view label) {
  auto w = app_.window(label);
  if (!w) return std::nullopt;
  return w->geometry().outer;
}

std::optional<bool> GtkDesktop::visible(std::string_view label) {
  auto w = app_.window(label);
  if (!w) return std::nullopt;
  return w->geometry().visible;
}

std::optional<bool> GtkDesktop::minimized(std::string_view label) {
  auto w = app_.window(label);
  if (!w) return std::nullopt;
  return w->geometry().minimized;
}

// An empty list is reported as nothing, so callers do not take it for a desktop with zero
// monitors; `keep_on_screen` then leaves the windows where they are.
std::optional<std::vector<shell::Monitor>> GtkDesktop::monitors() {
  auto m = app_.monitors();
  if (m.empty()) return std::nullopt;
  return m;
}

Status GtkDesktop::show(std::string_view label) {
  // A window is placed right after it is shown: wait for the map first, or its
  // late report of the place it was mapped at overwrites the placed one.
  return request(app_, label, [](shell::Window& w) { return w.show_mapped(std::chrono::milliseconds(500)); });
}
Status GtkDesktop::hide(std::string_view label) {
  return request(app_, label, [](shell::Window& w) { return w.hide(); });
}
Status GtkDesktop::focus(std::string_view label) {
  return request(app_, label, [](shell::Window& w) { return w.set_focus(); });
}
Status GtkDesktop::minimize(std::string_view label) {
  return request(app_, label, [](shell::Window& w) { return w.minimize(); });
}
Status GtkDesktop::unminimize(std::string_view label) {
  return request(app_, label, [](shell::Window& w) { return w.unminimize(); });
}
Status GtkDesktop::set_position(std::string_view label, int x, int y) {
  return request(app_, label, [x, y](shell::Window& w) { return w.set_position(x, y); });
}
Status GtkDesktop::set_size(std::string_view label, int width, int height) {
  return request(app_, label, [width, height](shell::Window& w) { return w.set_size(width, height); });
}
Status GtkDesktop::set_min_size(std::string_view label, int width, int height) {
  return request(app_, label, [width, height](shell::Window& w) { return w.set_min_size(width, height); });
}

Status GtkDesktop::build(const shell::WindowConfig& config) {
  // Without a display (the back end's own tests) GTK would abort on the first widget.
  if (app_.monitors().empty()) return fail("brak ekranu");
  auto w = app_.build_window(config);
  // Only success or the error text is passed on. The built window is not returned, so the caller
  // reaches it through its label.
  if (!w) return fail(w.error());
  return {};
}

}  // namespace quelp::state
