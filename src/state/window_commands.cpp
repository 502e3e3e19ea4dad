// The pages' window commands: the toggles of the secondary windows, the screen
// window's show and hide, the options pair and the About window. Showing,
// hiding and toggling writes state.json at once; the options and About windows
// save nothing. Failures are warnings in the log, never errors to the page.
#include <array>

#include "commands.hpp"
#include "state/dock.hpp"
#include "state/neighbours.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"
#include "state/windows.hpp"
#include "util/log.hpp"

namespace quelp::state {

Guarded<std::optional<std::string>> OPTIONS_TAB;

namespace {

constexpr std::array<std::string_view, 6> kOptionsTabs = {"panel", "sliders", "skin", "visuals", "program", "addons"};

struct Toggle {
  std::string_view label;
  const char* hide_failed;  // one {}: the shell's error
  const char* show_failed;  // one {}: the shell's error
  void (*place)(shell::App&, const Persisted& saved);
};

// A minimised window counts as shown, but pressing its button should bring it
// back, not hide it: restores and focuses it, and answers whether that worked.
bool bring_back_minimised(Desktop& d, const std::string& label) {
  if (!d.minimized(label).value_or(false)) return false;
  if (!d.unminimize(label)) return false;
  (void)d.focus(label);
  return true;
}

// Shows and places, or hides; answers whether the window is shown afterwards.
bool toggle(shell::App& app, const Toggle& t) {
  if (!ensure_secondary_window(app, t.label)) return false;
  const std::string label(t.label);
  return with_desktop(app, [&](Desktop& d) {
    if (d.visible(label).value_or(false)) {
      if (bring_back_minimised(d, label)) return true;
      if (auto st = d.hide(label); !st) {
        QLOG_WARN(kTarget, fmt::runtime(t.hide_failed), st.error());
        return true;
      }
      save(app);
      return false;
    }
    // Read before the show: a save that lands while the window maps must not
    // decide where it goes.
    const Persisted saved = load(app);
    if (auto st = d.show(label); !st) {
      QLOG_WARN(kTarget, fmt::runtime(t.show_failed), st.error());
      return false;
    }
    t.place(app, saved);
    keep_on_screen(d, {label});
    (void)d.focus(label);
    save(app);
    return true;
  });
}

constexpr Toggle kPlaylist{"playlist", "nie mogę schować listy: {}", "nie mogę pokazać listy: {}",
                           [](shell::App& app, const Persisted& saved) { place_by_player(app, saved.playlist); }};
constexpr Toggle kLibrary{"library", "nie mogę schować zbioru list: {}", "nie mogę pokazać zbioru list: {}",
                          [](shell::App& app, const Persisted& saved) {
                            place_shelf(app, saved.shelf);
                            announce_library(app);
                          }};
constexpr Toggle kEq{"equalizer", "nie mogę schować korektora: {}", "nie mogę pokazać korektora: {}",
                     [](shell::App& app, const Persisted& saved) { place_eq(app, saved.eq); }};
constexpr Toggle kTurntable{"turntable", "nie mogę schować gramofonu: {}", "nie mogę pokazać gramofonu: {}",
                            [](shell::App& app, const Persisted& saved) {
                              // Only the first showing of the run places it; later ones
                              // bring it back where it was left.
                              if (!app.state<Dock>().turntable_placed.exchange(true))
                                place_turntable(app, saved.turntable);
                            }};

void emit_tab(shell::App& app, const std::string& tab) {
  try {
    app.emit("options:tab", Json(tab));
  } catch (const std::exception&) {
  }
}

}  // namespace

bool playlist_toggle(shell::App& app) { return toggle(app, kPlaylist); }
bool library_toggle(shell::App& app) { return toggle(app, kLibrary); }
bool eq_toggle(shell::App& app) { return toggle(app, kEq); }
bool turntable_toggle(shell::App& app) { return toggle(app, kTurntable); }

bool lyrics_toggle(shell::App& app) {
  if (!ensure_secondary_window(app, "lyrics")) return false;
  return with_desktop(app, [&](Desktop& d) {
    if (d.visible("lyrics").value_or(false)) {
      if (bring_back_minimised(d, "lyrics")) return true;
      // The hide's outcome does not matter here: the page's flag goes off either way.
      (void)d.hide("lyrics");
      save(app);
      return false;
    }
    const auto saved = load(app).lyrics;
    if (auto st = d.show("lyrics"); !st) {
      QLOG_WARN(kTarget, "nie mogę pokazać okna tekstu: {}", st.error());
      return false;
    }
    place_lyrics(app, saved);
    keep_on_screen(d, {"lyrics"});
    (void)d.focus("lyrics");
    save(app);
    return true;
  });
}

void tube_show(shell::App& app) {
  if (!ensure_secondary_window(app, "tube")) return;
  // The controller sends its first command as soon as this answers: wait for the
  // page to listen (on the pool, never on the GUI thread that delivers the report).
  bool ready = false;
  try {
    ready = wait_page_loaded(app, "tube");
  } catch (const std::exception&) {
  }
  if (!ready) QLOG_WARN(kTarget, "okno odtwarzacza YouTube nie zgłosiło gotowości");
  with_desktop(app, [&](Desktop& d) {
    (void)d.set_min_size("tube", 200, 200);
    if (!d.visible("tube").value_or(false)) {
      const auto saved = load(app).tube;
      if (auto st = d.show("tube"); !st) {
        QLOG_WARN(kTarget, "nie mogę pokazać odtwarzacza YouTube: {}", st.error());
        return;
      }
      place_tube(app, saved);
      save(app);
    }
    keep_on_screen(d, {"tube"});
    (void)d.focus("tube");
  });
  // A page that is only slow (a busy machine starts it late, and a hidden view
  // may wait for its window) still reports; the controller's first command would
  // be lost before that, so the answer waits for it a while longer, shown.
  if (!ready) {
    try {
      (void)wait_page_loaded(app, "tube", kTubeLateReport);
    } catch (const std::exception&) {
    }
  }
}

void tube_hide(shell::App& app) {
  with_desktop(app, [&](Desktop& d) {
    if (!is_shown(d, "tube")) return;
    if (auto st = d.hide("tube"); !st) {
      QLOG_WARN(kTarget, "nie mogę schować odtwarzacza YouTube: {}", st.error());
      return;
    }
    save(app);
  });
}

void lyrics_hide(shell::App& app) {
  with_desktop(app, [&](Desktop& d) {
    if (!d.exists("lyrics")) return;
    (void)d.hide("lyrics");
    save(app);
  });
}

void options_show(shell::App& app, const std::optional<std::string>& tab) {
  if (tab && std::find(kOptionsTabs.begin(), kOptionsTabs.end(), *tab) != kOptionsTabs.end()) {
    if (auto stored = OPTIONS_TAB.lock()) *stored = *tab;
    emit_tab(app, *tab);
  }
  if (!ensure_secondary_window(app, "options")) return;
  with_desktop(app, [&](Desktop& d) {
    if (auto st = d.show("options"); !st) {
      QLOG_WARN(kTarget, "nie mogę pokazać opcji: {}", st.error());
      return;
    }
    // Centred under the main window, 8 px below it.
    auto main = d.exists("main") ? d.outer("main") : std::nullopt;
    auto options = d.outer("options");
    if (main && options) {
      int x = main->x + (main->width - options->width) / 2;
      int y = main->y + main->height + 8;
      (void)d.set_position("options", x, y);
    }
    keep_on_screen(d, {"options"});
    (void)d.focus("options");
  });
}

std::optional<std::string> options_tab(shell::App&) {
  auto stored = OPTIONS_TAB.lock();
  if (!stored) return std::nullopt;
  return std::exchange(*stored, std::nullopt);
}

void show_about(shell::App& app) {
  if (!ensure_secondary_window(app, "about")) return;
  with_desktop(app, [&](Desktop& d) {
    if (auto st = d.show("about"); !st) {
      QLOG_WARN(kTarget, "nie mogę pokazać okna o programie: {}", st.error());
      return;
    }
    auto about = d.outer("about");
    auto main = d.exists("main") ? d.outer("main") : std::nullopt;
    if (about && main) {
      // The saved offset, or centred over the main window.
      auto saved = load(app).about;
      Offset offset = saved ? *saved : Offset{(main->width - about->width) / 2, (main->height - about->height) / 2};
      (void)d.set_position("about", main->x + offset.dx, main->y + offset.dy);
    }
    keep_on_screen(d, {"about"});
    (void)d.focus("about");
  });
}

void register_window_commands(ipc::Registry& r) {
  using ipc::Answer;
  using ipc::Call;

  r.sync("window_ready", [](Call& c) -> Answer {
    window_ready(c.app, c.arg<std::string>("label"));
    return Json();
  });
  r.sync("window_drag_started", [](Call& c) -> Answer {
    window_drag_started(c.app, c.arg<std::string>("label"));
    return Json();
  });
  r.sync("window_drag_finished", [](Call& c) -> Answer {
    window_drag_finished(c.app, c.arg<std::string>("label"));
    return Json();
  });

  // Toggles answer the visibility afterwards in every case, a lost task included.
  auto toggle_command = [&r](std::string_view name, bool (*body)(shell::App&)) {
    r.async(name, [body](Call& c) {
      auto& app = c.app;
      c.blocking_or([&app, body] { return Answer(Json(body(app))); }, Json(false));
    });
  };
  toggle_command("playlist_toggle", playlist_toggle);
  toggle_command("library_toggle", library_toggle);
  toggle_command("lyrics_toggle", lyrics_toggle);
  toggle_command("eq_toggle", eq_toggle);
  toggle_command("turntable_toggle", turntable_toggle);

  r.async("tube_show", [](Call& c) {
    auto& app = c.app;
    c.blocking_or(
        [&app] {
          tube_show(app);
          return Answer(Json());
        },
        Json());
  });
  r.async("options_show", [](Call& c) {
    auto tab = c.opt<std::string>("tab");
    auto& app = c.app;
    c.blocking_or(
        [&app, tab] {
          options_show(app, tab);
          return Answer(Json());
        },
        Json());
  });
  r.async("show_about", [](Call& c) {
    auto& app = c.app;
    c.blocking_or(
        [&app] {
          show_about(app);
          return Answer(Json());
        },
        Json());
  });
  r.sync("tube_hide", [](Call& c) -> Answer {
    tube_hide(c.app);
    return Json();
  });
  r.sync("lyrics_hide", [](Call& c) -> Answer {
    lyrics_hide(c.app);
    return Json();
  });
  r.sync("options_tab", [](Call& c) -> Answer {
    auto tab = options_tab(c.app);
    return tab ? Json(*tab) : Json();
  });

  auto visibility = [&r](std::string_view name, bool (*query)(shell::App&)) {
    r.sync(name, [query](Call& c) -> Answer { return Json(query(c.app)); });
  };
  visibility("playlist_visible", playlist_visible);
  visibility("library_visible", library_visible);
  visibility("lyrics_visible", lyrics_visible);
  visibility("tube_visible", tube_visible);
  visibility("eq_visible", eq_visible);
  visibility("turntable_visible", turntable_visible);
}

}  // namespace quelp::state
