/*
 * Keeps track of ready pages and of how windows move, hide, minimise and snap in relation to each
 * other. The logic sits in functions over a Desktop and a Dock, and the overloads taking the App
 * find those two and forward. A drag of the main window runs `window_drag_started`, `window_moved`
 * for each reported place, then `window_drag_finished`, sharing the position, the time of the last
 * move and the docked group in Dock. A lock that cannot be taken makes the step that needs it be
 * skipped.
 */
#include "state/dock.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "shell/memory.hpp"
#include "shell/window.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"

namespace quelp::state {
namespace {

// Only these labels enter `Dock::ready`. Waiting in `wait_page_loaded` for a label outside the
// list can only run into its time limit.
constexpr std::array<std::string_view, 9> kReadyLabels = {"main",     "about",     "lyrics",    "options",  "library",
                                                          "playlist", "tube",      "equalizer", "turntable"};

// The windows whose layout state.json keeps: their moves ask for a save.
constexpr std::array<std::string_view, 9> kSavedOnMove = {"main",        "tube",   "equalizer", "turntable", "about",
                                                          "youtube-web", "lyrics", "library",   "playlist"};

// The largest gap or overlap, in physical pixels, at which facing edges still count as touching
// when the group that follows the main window is gathered.
constexpr int kDockTolerance = 24;
// The distance in physical pixels within which `stick` pulls an edge onto another window's edge.
constexpr int kStickTolerance = 20;
// A longer gap than this between two moves of one drag makes `window_moved` gather the docked
// group again.
constexpr auto kRegroupPause = std::chrono::milliseconds(250);

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view label) {
  return std::find(list.begin(), list.end(), label) != list.end();
}

int right(const Rect& r) { return r.x + r.width; }
int bottom(const Rect& r) { return r.y + r.height; }
bool near(int a, int b, int tolerance) { return std::abs(a - b) <= tolerance; }

// Whether candidate `c` touches `a`: spans overlapping (with slack) and an edge of
// one within the tolerance of the facing edge of the other.
bool touches(const Rect& c, const Rect& a) {
  // With `a` at (0, 0) sized 300 by 100, a window of the same width at y = 110 touches it, being
  // 10 pixels from the bottom edge. At y = 125 it does not: the distance of 25 is over the
  // tolerance of 24.
  const int t = kDockTolerance;
  bool across = c.x <= right(a) + t && right(c) >= a.x - t;
  if (across && (near(c.y, bottom(a), t) || near(bottom(c), a.y, t))) return true;
  bool along = c.y <= bottom(a) + t && bottom(c) >= a.y - t;
  return along && (near(c.x, right(a), t) || near(right(c), a.x, t));
}

// The visible windows connected to the main window (at its old position) through
// chains of touching windows, with their offsets from that position.
std::vector<Docked> regroup(Desktop& d, Position old, int w, int h) {
  struct Candidate {
    std::string_view label;
    Rect r;
  };
  std::vector<Candidate> candidates;
  for (auto label : kDockingOrder) {
    if (!d.exists(label)) continue;
    auto visible = d.visible(label);
    if (!visible || !*visible) continue;
    auto r = d.outer(label);
    if (!r) continue;
    candidates.push_back({label, *r});
  }
  // The search starts from the old position because the main window has already moved while the
  // others still stand where they were. Measured from the new position, a fast move would seem to
  // have torn them apart.
  std::vector<Rect> attached{{old.x, old.y, w, h}};
  std::vector<Docked> group;
  // Each window found joins `attached` and leaves `candidates`, so windows touching only that one
  // are found in a later pass. The shrinking list guarantees an end.
  for (;;) {
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
      return std::any_of(attached.begin(), attached.end(), [&](const Rect& a) { return touches(c.r, a); });
    });
    if (it == candidates.end()) break;
    // With the old main position at (100, 100), a window at (100, 216) is stored with the offset
    // (0, 116). When the main window reaches (150, 120), `window_moved` sends it to (150, 236).
    group.push_back({std::string(it->label), it->r.x - old.x, it->r.y - old.y});
    attached.push_back(it->r);
    candidates.erase(it);
  }
  return group;
}

}  // namespace

// ---- pages ready ----

void window_ready(Dock& dock, std::string_view label) {
  if (!listed(kReadyLabels, label)) return;
  {
    auto set = dock.ready.lock();
    if (!set) return;
    set->emplace(label);
  }
  // The lock is released before the notification, so a woken waiter can take it at once. All
  // waiters are woken because they may be waiting for different labels.
  dock.ready_cond.notify_all();
}

void window_ready(shell::App& app, std::string_view label) {
  window_ready(app.state<Dock>(), label);
  // The label is marked ready from any thread, but the window work below is done only on the GUI
  // thread.
  if (!app.is_gui_thread()) return;
  if (auto w = app.window(label)) w->log_next_paint();
  // The main page is up: what its start-up left behind can go.
  if (label == "main") shell::release_startup_memory(app, 500);
}

void window_destroyed(shell::App& app, std::string_view label) {
  auto* dock = app.try_state<Dock>();
  if (!dock) return;
  // Forgetting the label makes a window built later under the same name report its own page before
  // `wait_page_loaded` succeeds again.
  if (auto set = dock->ready.lock()) {
    if (auto it = set->find(label); it != set->end()) set->erase(it);
  }
  if (auto seen = dock->seen.lock()) {
    if (auto it = seen->find(label); it != seen->end()) seen->erase(it);
  }
}

// ---- shown and hidden ----

void window_visibility(Desktop& d, Dock& dock, std::string_view label, bool visible) {
  // The offset is read before `seen` is locked, so no desktop query runs under that lock. A window
  // at (500, 300) with the main one at (200, 100) stores (300, 200) when hidden.
  std::optional<Offset> offset;
  if (!visible && label != "main" && d.exists("main")) {
    auto me = d.outer(label);
    auto main = d.outer("main");
    if (me && main) offset = Offset{me->x - main->x, me->y - main->y};
  }
  auto seen = dock.seen.lock();
  if (!seen) return;
  auto it = seen->try_emplace(std::string(label)).first;
  if (visible) it->second.shown = true;
  // Showing a window clears the stored offset, as does hiding one whose offset could not be read.
  // `shown`, by contrast, is not reset here.
  it->second.hidden_at = offset;
}

void window_visibility(shell::App& app, std::string_view label, bool visible) {
  auto* dock = app.try_state<Dock>();
  if (!dock) return;
  with_desktop(app, [&](Desktop& d) { window_visibility(d, *dock, label, visible); });
}

bool wait_page_loaded(Dock& dock, std::string_view label, std::chrono::milliseconds limit) {
  // The deadline is fixed at the start: wake-ups for other labels never extend it.
  const auto deadline = Clock::now() + limit;
  auto set = dock.ready.lock();
  if (!set) return false;
  // The condition is tested again after each wake-up, since the notification may be for another
  // label or the wake-up spurious. The wait releases the lock meanwhile, which lets `window_ready`
  // insert.
  while (!set->contains(label)) {
    if (dock.ready_cond.wait_until(set.raw(), deadline) == std::cv_status::timeout) break;
    if (dock.ready.poisoned()) return false;
  }
  // Looks once more after a timeout, because the page may have become ready just as the deadline
  // passed.
  return set->contains(label);
}

bool wait_page_loaded(shell::App& app, std::string_view label, std::chrono::milliseconds limit) {
  return wait_page_loaded(app.state<Dock>(), label, limit);
}

// ---- dragging the main window ----

void window_drag_started(Desktop& d, Dock& dock, std::string_view label) {
  if (label != "main") return;
  dock.dragging = true;
  if (auto r = d.outer("main")) {
    if (auto pos = dock.main_position.lock()) *pos = Position{r->x, r->y};
  }
  // With no last move recorded, the first real move of the drag is certain to gather a new group
  // instead of using one from an earlier drag.
  if (auto last = dock.last_move.lock()) last->reset();
  if (auto docked = dock.docked.lock()) docked->clear();
}

void window_drag_finished(Desktop& d, Dock& dock, std::string_view label) {
  if (label != "main") {
    keep_on_screen(d, {std::string(label)});
    return;
  }
  // The labels are copied before `docked` is cleared below. The main window comes first because
  // `keep_on_screen` takes the first visible window as its reference.
  std::vector<std::string> labels{"main"};
  if (auto docked = dock.docked.lock()) {
    for (auto& e : *docked) labels.push_back(e.label);
  }
  dock.dragging = false;
  if (auto last = dock.last_move.lock()) last->reset();
  if (auto docked = dock.docked.lock()) docked->clear();
  keep_on_screen(d, labels);
}

bool window_moved(Desktop& d, Dock& dock, std::string_view label, int x, int y, Clock::time_point now) {
  // The answer says whether the layout should be saved and depends on the label alone, so the
  // early returns below give it whether or not other windows follow.
  const bool save = listed(kSavedOnMove, label);
  if (label != "main" || !dock.dragging) return save;

  std::optional<Position> old;
  {
    auto pos = dock.main_position.lock();
    if (!pos) return save;
    // Stores the new position and takes the old one in a single step under the lock; `regroup`
    // needs the old one.
    old = std::exchange(*pos, Position{x, y});
  }
  if (!old) {
    if (auto last = dock.last_move.lock()) last->reset();
    return save;
  }
  // A repeated report of the same place must not refresh `last_move`, or it would hide a pause in
  // the drag.
  if (*old == Position{x, y}) return save;

  bool rebuild = false;
  {
    auto last = dock.last_move.lock();
    if (!last) return save;
    // For moves at 0, 100 and 400 ms the first gathers the group, the second keeps it, and the
    // third gathers again because its gap of 300 ms exceeds 250. A gap of exactly 250 ms keeps the
    // group.
    rebuild = !*last || now - **last > kRegroupPause;
    *last = now;
  }
  // Only the size is used from this rectangle; the position comes from the arguments.
  auto main = d.outer("main");
  if (!main) return save;

  if (rebuild) {
    auto group = regroup(d, *old, main->width, main->height);
    if (auto docked = dock.docked.lock()) *docked = std::move(group);
  }
  std::vector<Docked> group;
  // Works on a copy so that the lock is not held while windows are being moved. Targets are the
  // new position plus a stored offset, so rounding or a missed move does not add up over the drag.
  if (auto docked = dock.docked.lock()) group = *docked;
  for (const auto& e : group) {
    if (!d.exists(e.label)) continue;
    if (auto st = d.set_position(e.label, x + e.dx, y + e.dy); !st)
      QLOG_WARN(kTarget, "nie mogę przesunąć okna {} za odtwarzaczem: {}", e.label, st.error());
  }
  return save;
}

void window_drag_started(shell::App& app, std::string_view label) {
  with_desktop(app, [&](Desktop& d) { window_drag_started(d, app.state<Dock>(), label); });
}

void window_drag_finished(shell::App& app, std::string_view label) {
  with_desktop(app, [&](Desktop& d) { window_drag_finished(d, app.state<Dock>(), label); });
  save_layout_soon(app);
}

void window_moved(shell::App& app, std::string_view label, int x, int y) {
  auto* dock = app.try_state<Dock>();
  if (!dock) return;
  bool save = with_desktop(app, [&](Desktop& d) { return window_moved(d, *dock, label, x, y, Clock::now()); });
  if (save) save_layout_soon(app);
}

// ---- keeping on screen ----

void keep_on_screen(Desktop& d, const std::vector<std::string>& labels) {
  struct Collected {
    const std::string* label;
    Rect r;
  };
  // The entries point at the caller's strings, which outlive this call. Hidden or unreadable
  // windows drop out, so the reference may be a later label than the first one passed.
  std::vector<Collected> windows;
  for (const auto& label : labels) {
    if (!d.exists(label)) continue;
    auto visible = d.visible(label);
    if (!visible || !*visible) continue;
    auto r = d.outer(label);
    if (!r) continue;
    windows.push_back({&label, *r});
  }
  if (windows.empty()) return;
  auto monitors = d.monitors();
  if (!monitors || monitors->empty()) return;

  // The first window is the reference; the monitor whose work area overlaps it
  // most wins, the later one on equal areas.
  const Rect ref = windows.front().r;
  const Rect* work = &monitors->front().work;
  if (monitors->size() > 1) {
    // Starting below zero lets even a monitor without overlap be chosen. If the reference lies
    // outside all work areas, every product is 0 and the last monitor wins.
    std::int64_t best = -1;
    for (const auto& m : *monitors) {
      const Rect& a = m.work;
      std::int64_t w = std::max(0, std::min(right(ref), right(a)) - std::max(ref.x, a.x));
      std::int64_t h = std::max(0, std::min(bottom(ref), bottom(a)) - std::max(ref.y, a.y));
      if (w * h >= best) {
        best = w * h;
        work = &a;
      }
    }
  }
  // Per axis: a window at least as large as the area goes to the area's start.
  auto axis = [](int area_start, int area_size, int lo, int hi) {
    // For an area from 0 to 1920, a window spanning 1800 to 2000 gets a shift of -80, and one
    // spanning -30 to 170 gets 30.
    if (area_start > lo || area_size <= hi - lo) return area_start - lo;
    if (hi > area_start + area_size) return area_start + area_size - hi;
    return 0;
  };
  const int dx = axis(work->x, work->width, ref.x, right(ref));
  const int dy = axis(work->y, work->height, ref.y, bottom(ref));
  if (dx == 0 && dy == 0) return;
  // Every window gets the same shift, which keeps the group's layout. Only the reference was
  // measured against the work area, so the others may still reach past its edge.
  for (const auto& w : windows) {
    if (auto st = d.set_position(*w.label, w.r.x + dx, w.r.y + dy); !st)
      QLOG_WARN(kTarget, "nie mogę zawrócić okna na ekran: {}", st.error());
  }
}

void keep_on_screen(shell::App& app, const std::vector<std::string>& labels) {
  with_desktop(app, [&](Desktop& d) { keep_on_screen(d, labels); });
}

// ---- minimising together ----

void sync_minimize(Desktop& d, Dock& dock) {
  if (!d.exists("main")) return;
  auto main_minimized = d.minimized("main");
  if (!main_minimized) return;
  // The list names the windows minimised here along with the main one. Windows that were already
  // minimised are not added, so restoring the main window leaves them down.
  auto list = dock.minimized_with_main.lock();
  if (!list) return;
  if (*main_minimized) {
    for (const auto& label : d.labels()) {
      if (label == "main" || !d.single_page(label)) continue;
      if (std::find(list->begin(), list->end(), label) != list->end()) continue;
      auto visible = d.visible(label);
      auto minimized = d.minimized(label);
      if (!visible || !minimized || !*visible || *minimized) continue;
      (void)d.minimize(label);
      list->push_back(label);
    }
  } else {
    bool restored = false;
    // The list is emptied before the windows are restored, so a later call does not restore them
    // again. `unminimize` stands first in the expression below because `||` would skip it once
    // `restored` is true.
    for (const auto& label : std::exchange(*list, {}))
      if (d.exists(label)) restored = d.unminimize(label).has_value() || restored;
    // The window manager gives the focus to the last window it maps again: the
    // keys belong to the player.
    if (restored) (void)d.focus("main");
  }
}

void sync_minimize(shell::App& app) {
  auto* dock = app.try_state<Dock>();
  if (!dock) return;
  with_desktop(app, [&](Desktop& d) { sync_minimize(d, *dock); });
}

// ---- snapping ----

void stick(Desktop& d, std::string_view label) {
  if (!d.exists(label)) return;
  auto me = d.outer(label);
  if (!me) return;
  const int L = me->x, T = me->y, w = me->width, h = me->height, R = L + w, B = T + h;
  const int t = kStickTolerance;

  // Holds the snap that moves the window least, as the sum of both axis shifts. On equal distances
  // the window listed first is kept.
  std::optional<Position> best;
  long best_distance = 0;
  for (const auto& other : d.labels()) {
    if (other == label) continue;
    auto visible = d.visible(other);
    if (!visible || !*visible) continue;
    auto o = d.outer(other);
    if (!o) continue;
    int nx = L, ny = T;
    bool snapped = false;
    // Overlapping horizontal spans allow a snap to the top or bottom edge; the next block does the
    // same for the sides. Both can apply near a corner.
    if (L <= right(*o) + t && R >= o->x - t) {
      if (near(T, bottom(*o), t)) {
        ny = bottom(*o);
        snapped = true;
      } else if (near(B, o->y, t)) {
        ny = o->y - h;
        snapped = true;
      }
    }
    if (T <= bottom(*o) + t && B >= o->y - t) {
      if (near(L, right(*o), t)) {
        nx = right(*o);
        snapped = true;
      } else if (near(R, o->x, t)) {
        nx = o->x - w;
        snapped = true;
      }
    }
    if (!snapped) continue;
    // Once one edge has snapped, nearly aligned outer edges are lined up too. A window at (105,
    // 212) under one at (100, 100), both 300 by 100, first gets y = 200 and then x = 100, a
    // distance of 17.
    if (near(nx, o->x, t))
      nx = o->x;
    else if (near(nx + w, right(*o), t))
      nx = right(*o) - w;
    if (near(ny, o->y, t))
      ny = o->y;
    else if (near(ny + h, bottom(*o), t))
      ny = bottom(*o) - h;
    long distance = std::labs(long(nx) - L) + std::labs(long(ny) - T);
    // This ends the whole search, even when an earlier window had already supplied a candidate, so
    // a window resting against a neighbour is not pulled away to another.
    if (distance == 0) return;  // already snapped: nothing moves
    if (!best || distance < best_distance) {
      best = Position{nx, ny};
      best_distance = distance;
    }
  }
  if (best) (void)d.set_position(label, best->x, best->y);
}

void stick(shell::App& app, std::string_view label) {
  with_desktop(app, [&](Desktop& d) { stick(d, label); });
}

}  // namespace quelp::state
