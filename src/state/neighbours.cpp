// What saving and restoring touch in other modules. The skin store is not part
// of this build yet; it fills its bodies when it arrives.
#include "state/neighbours.hpp"

#include "library/library.hpp"
#include "shell/window.hpp"
#include "skins/skins.hpp"
#include "state/persisted.hpp"
#include "state/desktop.hpp"
#include "state/dock.hpp"
#include "state/windows.hpp"
#include "state/settings.hpp"
#include "tags/tags.hpp"
#include "util/log.hpp"

namespace quelp::state {

// ---- library ----

void sync_queue_into_library(shell::App& app) {
  auto* library = app.try_state<library::Library>();
  if (!library) return;
  // The count is read from the live queue here, while `sync_library` takes it from entries the
  // caller has already gathered.
  library->sync(app.state<playlist::Playlist>().size());
}

void sync_library(shell::App& app, const std::vector<playlist::Entry>& entries) {
  if (auto* library = app.try_state<library::Library>()) library->sync(entries.size());
}

std::optional<LibraryValues> library_values(shell::App& app) {
  auto* library = app.try_state<library::Library>();
  if (!library) return std::nullopt;
  // Tree and active id are copied under one lock, so a save can't pair an id with a tree from
  // another moment.
  return library->guarded().with([](library::Inner& in) {
    // An id alone is not enough: with `active` = 7 and no node 7 in the tree, `mirrored` is false.
    const bool mirrored = in.active && library::find(in.nodes, *in.active);
    return LibraryValues{in.nodes, in.active, mirrored};
  });
}

void restore_library(shell::App& app, std::vector<library::Node> nodes, std::optional<std::uint64_t> active,
                     std::size_t queue_size) {
  if (auto* library = app.try_state<library::Library>()) library->restore(std::move(nodes), active, queue_size);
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
  // Without an id nothing is broadcast either.
  if (!id || !s) return;
  s->set_active(*id);
  // The skin is read back from the store instead of being built from `id`, so windows hear what is
  // active after the call above.
  skins::broadcast(app, skins::active(app));
}

void glass_window(shell::App& app, std::string_view label) {
  if (auto w = app.window(label)) skins::glass_window(app, *w);
}

// ---- tags ----

void refresh_titles(shell::App& app) { tags::refresh(app); }

// ---- windows ----

std::optional<MainLayout> place_main_window(shell::App& app, const std::optional<MainLayout>& saved) {
  auto main = app.window("main");
  std::optional<MainLayout> current;
  if (main) {
    auto outer = main->geometry().outer;
    current = MainLayout{outer.x, outer.y};
  }
  if (!saved) return current;
  // With a single 1920x1080 monitor at (0, 0), a saved (2500, 100) fails this test; the window
  // stays put and its current place is answered.
  if (main && on_some_monitor(app.monitors(), saved->x, saved->y)) {
    if (auto st = main->set_position(saved->x, saved->y); !st)
      QLOG_WARN(kTarget, "nie mogę ustawić położenia okna głównego: {}", st.error());
    return saved;
  }
  QLOG_INFO(kTarget, "pomijam zapamiętane położenie okna głównego: poza monitorami");
  return current;
}

void set_main_anchor(shell::App& app, const std::optional<MainLayout>& anchor) {
  auto* dock = app.try_state<Dock>();
  if (!dock) return;
  // If the lock can't be had, the previous anchor stays. An empty `anchor` clears the stored one.
  if (auto a = dock->anchor.lock())
    *a = anchor ? std::optional<Position>(Position{anchor->x, anchor->y}) : std::nullopt;
}

namespace {

struct Reopen {
  std::string_view label;
  const char* show_failed;  // one {}: the shell's error
};

// Gets or builds the window and shows it; placing is the caller's, after a show
// that worked.
bool reopen(shell::App& app, const Reopen& r, void (*before_show)(Desktop&) = nullptr) {
  // A window that can't be built ends here, before the desktop is touched.
  if (!ensure_secondary_window(app, r.label)) return false;
  return with_desktop(app, [&](Desktop& d) {
    // Runs between building and showing, so a limit set here already holds when the window
    // appears.
    if (before_show) before_show(d);
    if (auto st = d.show(r.label); !st) {
      // The format is a field, not a literal, so it is not checked at compile time; a wrong
      // placeholder would only surface when a show fails.
      QLOG_WARN(kTarget, fmt::runtime(r.show_failed), st.error());
      return false;
    }
    return true;
  });
}

// A layout can be stored for a closed window too, so its presence alone does not reopen it.
bool saved_open(const std::optional<PlaylistLayout>& layout) { return layout && layout->visible; }

}  // namespace

// The anchor must be set before this runs if placements are to measure from the saved main
// position. Windows are handled one by one, and a failure skips only that window's placing. The
// saved flag is tested first in each condition, so a window saved as closed is not built.
void reopen_windows(shell::App& app, const Persisted& record) {
  if (saved_open(record.playlist) && reopen(app, {"playlist", "nie mogę przywrócić okna listy: {}"})) {
    place_by_player(app);
    glass_window(app, "playlist");
  }
  if (saved_open(record.shelf) && reopen(app, {"library", "nie mogę przywrócić okna zbioru list: {}"}))
    place_shelf(app);
  if (saved_open(record.tube) &&
      reopen(app, {"tube", "nie mogę przywrócić okna ekranu: {}"},
             [](Desktop& d) { (void)d.set_min_size("tube", 200, 200); }))
    place_tube(app, record.tube);
  // An `Offset` says where, not whether the window was open, hence the separate flag. With no
  // offset saved, the window goes to its rule's default side.
  if (record.eq_open && reopen(app, {"equalizer", "nie mogę przywrócić okna korektora: {}"}))
    place_eq(app, record.eq);
  if (record.turntable_open && reopen(app, {"turntable", "nie mogę przywrócić okna gramofonu: {}"}))
    place_turntable(app, record.turntable);
  if (saved_open(record.lyrics) && reopen(app, {"lyrics", "nie mogę przywrócić okna tekstu: {}"}))
    place_lyrics(app, record.lyrics);
}

void keep_windows_on_screen(shell::App& app) {
  with_desktop(app, [&](Desktop& d) {
    // `main` leads because `keep_on_screen` picks the monitor from the first window listed.
    std::vector<std::string> labels{"main"};
    // `main` is already in the list; without this test it would be there twice.
    for (auto& label : d.labels())
      if (label != "main" && d.single_page(label)) labels.push_back(label);
    // The common shift comes first because it keeps the windows' places relative to each other.
    keep_on_screen(d, labels);
    // A group wider than the work area can't be brought in by one shift, so each window is then
    // corrected alone. Going first would let this pass pull docked windows apart needlessly.
    for (const auto& label : labels) keep_on_screen(d, {label});
  });
}

}  // namespace quelp::state
