// The small window interface the window manager works over: windows by label,
// their cached geometry and state, the requests that change them, and the
// monitors. `GtkDesktop` is the shell's windows; tests put a fake desktop of their
// own in its place by registering a `Desktop` with the application.
//
// All positions and sizes are physical pixels: a position is the top-left corner
// of the outer frame, a size the outer size (our windows have no client-side
// border, so the outer size is also the inner size). A query answers nothing
// when it cannot be read; a request answers the shell's error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/window.hpp"
#include "util/result.hpp"

namespace quelp::state {

using Rect = shell::Rect;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- queries; any thread, never waiting for the GUI thread ----
  // The windows that exist, in the shell's order (creation order).
  virtual std::vector<std::string> labels() = 0;
  virtual bool exists(std::string_view label) = 0;
  // Windows built with one web view of our page: every window but the video-site
  // window, which holds two child views.
  virtual bool single_page(std::string_view label) = 0;
  virtual std::optional<Rect> outer(std::string_view label) = 0;
  virtual std::optional<bool> visible(std::string_view label) = 0;
  virtual std::optional<bool> minimized(std::string_view label) = 0;
  // Full rectangle and work area of each monitor, in the shell's order; nothing
  // when they cannot be read. May wait for the GUI thread.
  virtual std::optional<std::vector<shell::Monitor>> monitors() = 0;

  // ---- requests; any thread, carried out on the GUI thread ----
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_position(std::string_view label, int x, int y) = 0;
  virtual Status set_size(std::string_view label, int width, int height) = 0;
  // Minimum inner size in logical pixels.
  virtual Status set_min_size(std::string_view label, int width, int height) = 0;
  // Builds a window; fails when the label is taken or the build fails.
  virtual Status build(const shell::WindowConfig& config) = 0;
};

// The shell's windows. Queries read the geometry cache of each window.
class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(shell::App& app) : app_(app) {}

  std::vector<std::string> labels() override;
  bool exists(std::string_view label) override;
  bool single_page(std::string_view label) override;
  std::optional<Rect> outer(std::string_view label) override;
  std::optional<bool> visible(std::string_view label) override;
  std::optional<bool> minimized(std::string_view label) override;
  std::optional<std::vector<shell::Monitor>> monitors() override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status set_position(std::string_view label, int x, int y) override;
  Status set_size(std::string_view label, int width, int height) override;
  Status set_min_size(std::string_view label, int width, int height) override;
  Status build(const shell::WindowConfig& config) override;

 private:
  shell::App& app_;
};

// Runs `f(Desktop&)` on the desktop registered with the application (tests), or
// on the shell's windows.
template <class F>
decltype(auto) with_desktop(shell::App& app, F&& f) {
  if (auto* registered = app.try_state<Desktop>()) return std::forward<F>(f)(*registered);
  GtkDesktop gtk(app);
  return std::forward<F>(f)(static_cast<Desktop&>(gtk));
}

}  // namespace quelp::state
