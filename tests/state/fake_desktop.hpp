// A desktop of rectangles for the window manager's tests: windows by label in
// creation order, with the queries and requests of the real one. A request moves,
// shows or minimises at once, as the cache of the real shell does; each query or
// request can be made to fail per window.
#pragma once

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/desktop.hpp"

namespace quelp::testing {

// Simulates a window system in memory: windows are plain records that tests may edit directly,
// while code under test reaches them through the `Desktop` interface. Queries look a window up by
// label and return nothing when it is missing or marked unreadable. Requests other than building
// share one path that checks for refusal, logs the request and then changes the record at once, so
// a test can check both the log and the final state. Building appends a new record and is counted
// separately from that log.
struct FakeWindow {
  std::string label;
  state::Rect r;
  bool visible = true;
  bool minimized = false;
  bool single_page = true;
  // Failing queries and refused requests ("show", "hide", "move", "size", "minimize", ...).
  bool unreadable_rect = false, unreadable_visible = false, unreadable_minimized = false;
  // Compared with the exact verb each request passes to `act`; the minimum size request uses
  // "min", and a refusal covers every later request of that verb until removed.
  std::vector<std::string> refuse;
  // Empty until a minimum size request succeeds; it is recorded only and does not limit
  // `set_size`.
  std::optional<shell::Size> min_size;
  shell::WindowConfig config;  // when built through `build`
};

class FakeDesktop final : public state::Desktop {
 public:
  // Moves and other requests, in order: "move playlist 10 20", "minimize tube", ...
  std::vector<std::string> requests;
  std::optional<std::vector<shell::Monitor>> screens =
      std::vector<shell::Monitor>{{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0}};
  std::vector<std::string> refuse_builds;  // labels whose build fails

  // Returns the stored window so a test can set failures in the same statement. Labels are not
  // checked for duplicates; lookups would find the earlier one.
  FakeWindow& add(std::string label, state::Rect r, bool visible = true) {
    std::lock_guard l(m_);
    windows_.push_back({std::move(label), r, visible});
    return windows_.back();
  }
  // The lock covers the lookup only, so reads and writes through the returned pointer happen
  // outside it.
  FakeWindow* find(std::string_view label) {
    std::lock_guard l(m_);
    return get(label);
  }
  // For labels a test expects to exist: a missing one throws instead of giving a null pointer.
  FakeWindow& at(std::string_view label) {
    auto* w = find(label);
    if (!w) throw std::runtime_error("no fake window " + std::string(label));
    return *w;
  }
  state::Rect rect(std::string_view label) { return at(label).r; }
  // Counts attempts, including those refused or rejected as duplicates.
  std::size_t builds() const { return builds_; }
  // Filters the shared log, so refused moves and rectangles edited directly by a test are absent.
  std::vector<std::string> moves() {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (auto& r : requests)
      if (r.starts_with("move ")) out.push_back(r);
    return out;
  }

  std::vector<std::string> labels() override {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (auto& w : windows_) out.push_back(w.label);
    return out;
  }
  bool exists(std::string_view label) override { return find(label) != nullptr; }
  // A missing window gives false, not an error.
  bool single_page(std::string_view label) override {
    auto* w = find(label);
    return w && w->single_page;
  }
  std::optional<state::Rect> outer(std::string_view label) override {
    auto* w = find(label);
    if (!w || w->unreadable_rect) return std::nullopt;
    return w->r;
  }
  std::optional<bool> visible(std::string_view label) override {
    auto* w = find(label);
    if (!w || w->unreadable_visible) return std::nullopt;
    return w->visible;
  }
  std::optional<bool> minimized(std::string_view label) override {
    auto* w = find(label);
    if (!w || w->unreadable_minimized) return std::nullopt;
    return w->minimized;
  }
  std::optional<std::vector<shell::Monitor>> monitors() override { return screens; }

  Status show(std::string_view label) override {
    return act(label, "show", [](FakeWindow& w) { w.visible = true; });
  }
  Status hide(std::string_view label) override {
    return act(label, "hide", [](FakeWindow& w) { w.visible = false; });
  }
  Status focus(std::string_view label) override {
    // Focus has no state here; its only trace is the log entry.
    return act(label, "focus", [](FakeWindow&) {});
  }
  Status minimize(std::string_view label) override {
    return act(label, "minimize", [](FakeWindow& w) { w.minimized = true; });
  }
  Status unminimize(std::string_view label) override {
    return act(label, "unminimize", [](FakeWindow& w) { w.minimized = false; });
  }
  Status set_position(std::string_view label, int x, int y) override {
    // The arguments are appended to the log entry, giving for example "move playlist 10 20".
    return act(label, "move", [x, y](FakeWindow& w) { w.r.x = x, w.r.y = y; },
               " " + std::to_string(x) + " " + std::to_string(y));
  }
  Status set_size(std::string_view label, int width, int height) override {
    return act(label, "size", [width, height](FakeWindow& w) { w.r.width = width, w.r.height = height; },
               " " + std::to_string(width) + " " + std::to_string(height));
  }
  Status set_min_size(std::string_view label, int width, int height) override {
    return act(label, "min", [width, height](FakeWindow& w) { w.min_size = shell::Size{width, height}; },
               " " + std::to_string(width) + " " + std::to_string(height));
  }
  Status build(const shell::WindowConfig& config) override {
    std::lock_guard l(m_);
    // Counted before the checks, so failed builds can be asserted too.
    ++builds_;
    if (get(config.label)) return fail("a window with label `" + config.label + "` already exists");
    if (std::find(refuse_builds.begin(), refuse_builds.end(), config.label) != refuse_builds.end())
      return fail("no display");
    // Centred on the first monitor at its logical size, hidden.
    FakeWindow w{config.label, {740, 390, config.inner.width, config.inner.height}, config.visible};
    // Kept whole, so tests can inspect settings that have no field of their own here.
    w.config = config;
    windows_.push_back(std::move(w));
    return {};
  }

 private:
  // Takes no lock itself; its callers hold `m_`.
  FakeWindow* get(std::string_view label) {
    for (auto& w : windows_)
      if (w.label == label) return &w;
    return nullptr;
  }
  // Runs a request in a fixed order: find the window, check for refusal, log, change. A failure
  // returns before the log entry, so `requests` lists accepted requests only and a refused one
  // leaves the window as it was.
  template <class F>
  Status act(std::string_view label, const std::string& what, F&& f, const std::string& args = "") {
    std::lock_guard l(m_);
    auto* w = get(label);
    if (!w) return fail("no window");
    if (std::find(w->refuse.begin(), w->refuse.end(), what) != w->refuse.end()) return fail(what + " refused");
    requests.push_back(what + " " + std::string(label) + args);
    f(*w);
    return {};
  }

  // Recursive, so a thread already holding it can enter another locking method without deadlock.
  std::recursive_mutex m_;
  std::deque<FakeWindow> windows_;  // references stay valid as windows are added
  std::size_t builds_ = 0;
};

}  // namespace quelp::testing
