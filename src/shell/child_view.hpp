// A view of outside content laid over a window's own page: its own web context
// (no asset scheme, no automation) and content manager (no command channel), one
// injected script, and the owner's say over every navigation and title.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "util/result.hpp"

namespace quelp::shell {

class Window;

struct Navigation {
  std::string url;
  bool user_gesture = false;  // the user clicked or typed; not a script or a redirect
  bool redirect = false;
  bool new_window = false;    // a link for a new window: allowed, it opens in this view
};

struct ChildViewConfig {
  std::string label;
  std::string url;
  int x = 0, y = 0, width = 1, height = 1;  // logical pixels in the window
  std::string script;                        // runs at the start of every top-frame document
  std::string data_folder;                   // the context's own web data (under the program's folders)
  // Test builds only: a PEM certificate trusted for `trusted_host`.
  std::string trusted_certificate, trusted_host;
  // True lets the navigation go on; GUI thread; must not block.
  std::function<bool(const Navigation&)> on_navigate;
  // Every title change with the view's address; GUI thread; must not block.
  std::function<void(const std::string& title, const std::string& uri)> on_title;
};

class ChildView {
 public:
  virtual ~ChildView() = default;
  virtual const std::string& label() const = 0;
  // Any thread.
  virtual Status navigate(const std::string& url) = 0;
  virtual Status eval(const std::string& script) = 0;  // fire and forget
  virtual Status set_bounds(int x, int y, int width, int height) = 0;  // logical pixels
};

// Lays a new child view over `window`, which must be built with `overlay`. Any thread.
Result<std::shared_ptr<ChildView>> add_child_view(Window& window, ChildViewConfig config);
// The child view of that label, while its window lives. Any thread.
std::shared_ptr<ChildView> child_view(App& app, std::string_view label);

}  // namespace quelp::shell
