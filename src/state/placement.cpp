// Placing a secondary window beside the main window: at its saved offset when
// that point lies on a monitor, otherwise at its default side.
#include <algorithm>
#include <cstdint>

#include "state/dock.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"

namespace quelp::state {

// The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 0 to 1919, and
// 1920 belongs to its neighbour. An empty list answers false.
bool on_some_monitor(const std::vector<shell::Monitor>& monitors, int x, int y) {
  for (const auto& m : monitors) {
    const auto& r = m.full;
    if (r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height) return true;
  }
  return false;
}

// A monitor list that cannot be read counts as the point being off screen, which sends
// `place_or_fallback` to the default side.
bool on_some_monitor(Desktop& d, int x, int y) {
  auto monitors = d.monitors();
  return monitors && on_some_monitor(*monitors, x, y);
}

std::optional<Position> main_anchor(Desktop& d, Dock& dock) {
  // The docking state's anchor wins over the measured position. The lock ends with this `if`, so
  // the desktop calls below run without it.
  if (auto anchor = dock.anchor.lock(); anchor && *anchor) return **anchor;
  if (!d.exists("main")) return std::nullopt;
  auto r = d.outer("main");
  if (!r) return std::nullopt;
  return Position{r->x, r->y};
}

std::optional<SavedPlace> saved_place(const std::optional<PlaylistLayout>& layout) {
  if (!layout) return std::nullopt;
  // Sizes are stored unsigned and read unchecked, so they are capped before the cast: 4294967295
  // becomes 2147483647 instead of turning negative.
  return SavedPlace{layout->dx, layout->dy,
                    shell::Size{static_cast<int>(std::min<std::uint32_t>(layout->width, INT32_MAX)),
                                static_cast<int>(std::min<std::uint32_t>(layout->height, INT32_MAX))}};
}

std::optional<SavedPlace> saved_place(const std::optional<Offset>& offset) {
  if (!offset) return std::nullopt;
  // With no size here, `place` leaves the window's size alone whatever the rule says.
  return SavedPlace{offset->dx, offset->dy, std::nullopt};
}

namespace {

// Moves to (x, y) when that point lies on a monitor, else to the fallback point,
// which is not checked.
void place_or_fallback(Desktop& d, std::string_view label, Position target, Position fallback,
                       std::string_view name) {
  Position to = target;
  if (!on_some_monitor(d, target.x, target.y)) {
    QLOG_INFO(kTarget, "pomijam zapamiętane położenie okna {}: poza monitorami", name);
    to = fallback;
  }
  if (auto st = d.set_position(label, to.x, to.y); !st)
    QLOG_WARN(kTarget, "nie mogę ustawić położenia okna {}: {}", name, st.error());
}

}  // namespace

// With the anchor at (100, 200) and a main window of 400 by 150, `Side::Below` gives the default
// (100, 350), and a saved offset of (400, 0) gives the target (500, 200). If the main window
// cannot be measured, its size stays zero and the default point is the anchor itself.
void place(Desktop& d, const PlaceRule& rule, Position anchor, const std::optional<SavedPlace>& saved) {
  int main_w = 0, main_h = 0;
  if (auto main = d.outer("main")) {
    main_w = main->width;
    main_h = main->height;
  }
  const Position side = rule.side == Side::Below ? Position{0, main_h} : Position{main_w, 0};
  Position offset = side;
  // An offset of (0, 0) counts as nothing saved, so its size is ignored too; one zero coordinate
  // is still a real offset.
  if (saved && (saved->dx != 0 || saved->dy != 0)) {
    // The size is applied before the monitor check, so it stays even when the position falls back.
    if (rule.restore_size && saved->size) (void)d.set_size(rule.label, saved->size->width, saved->size->height);
    offset = {saved->dx, saved->dy};
  }
  place_or_fallback(d, rule.label, {anchor.x + offset.x, anchor.y + offset.y},
                    {anchor.x + side.x, anchor.y + side.y}, rule.name);
}

void place_from_anchor(Desktop& d, Dock& dock, const PlaceRule& rule, const std::optional<SavedPlace>& saved) {
  // Needed although `main_anchor` checks too: that one returns a docked anchor before looking for
  // the window.
  if (!d.exists("main")) return;
  auto anchor = main_anchor(d, dock);
  if (!anchor) return;
  place(d, rule, *anchor, saved);
}

namespace {

void place_app(shell::App& app, const PlaceRule& rule, const std::optional<SavedPlace>& saved) {
  with_desktop(app, [&](Desktop& d) { place_from_anchor(d, app.state<Dock>(), rule, saved); });
}

}  // namespace

// Reads state.json on each call; a caller that already holds the record passes the layout instead.
void place_by_player(shell::App& app) { place_by_player(app, load(app).playlist); }
void place_by_player(shell::App& app, const std::optional<PlaylistLayout>& layout) {
  place_app(app, kPlayerRule, saved_place(layout));
}
void place_shelf(shell::App& app) { place_shelf(app, load(app).shelf); }
void place_shelf(shell::App& app, const std::optional<LibraryLayout>& layout) {
  place_app(app, kShelfRule, saved_place(layout));
}
void place_lyrics(shell::App& app, const std::optional<PlaylistLayout>& layout) {
  place_app(app, kLyricsRule, saved_place(layout));
}
void place_tube(shell::App& app, const std::optional<LibraryLayout>& layout) {
  place_app(app, kTubeRule, saved_place(layout));
}
void place_eq(shell::App& app, const std::optional<Offset>& offset) { place_app(app, kEqRule, saved_place(offset)); }
void place_turntable(shell::App& app, const std::optional<Offset>& offset) {
  place_app(app, kTurntableRule, saved_place(offset));
}

void place_youtube_web(shell::App& app) {
  auto saved = saved_place(load(app).youtube_web);
  with_desktop(app, [&](Desktop& d) {
    if (!d.exists("main")) return;
    // Measured directly, not through `main_anchor`, so a docked anchor plays no part here.
    auto main = d.outer("main");
    if (!main) return;
    place(d, kYoutubeWebRule, {main->x, main->y}, saved);
  });
}

}  // namespace quelp::state
