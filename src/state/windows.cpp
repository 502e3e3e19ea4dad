/*
 * Turns a fixed table of labels into windows: the label is looked up, its row becomes a builder
 * configuration, and the desktop builds the window only if none exists under that label. The calls
 * that take an application and may build do this on the GUI thread, while the visibility queries
 * only look. A label without a row cannot be built here, so a new secondary window starts with a
 * row in the table.
 */
#include "state/windows.hpp"

#include "state/neighbours.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"

namespace quelp::state {
namespace {

constexpr WindowSpec kTable[] = {
    {"about", "Quelp", {420, 460}, {340, 300}, false, false},
    {"lyrics", "TEKST", {420, 500}, {300, 260}, false, false},
    {"options", "OPCJE", {460, 520}, {380, 320}, false, false},
    {"library", "PLAYLISTS", {360, 420}, {300, 240}, false, true},
    {"playlist", "PLAYLIST", {440, 300}, {360, 160}, false, true},
    {"tube", "EKRAN", {420, 300}, {280, 200}, false, true},
    {"equalizer", "KOREKTOR", {440, 340}, {440, 340}, true, false},
    {"turntable", "GRAMOFON", {480, 360}, {480, 360}, true, false},
};

}  // namespace

// The pointer leads into the static table, so it stays valid for the whole run and is not the
// caller's to free.
const WindowSpec* window_spec(std::string_view label) {
  for (const auto& row : kTable)
    if (row.label == label) return &row;
  return nullptr;
}

shell::WindowConfig window_config(const WindowSpec& spec) {
  shell::WindowConfig c;
  c.label = std::string(spec.label);
  c.title = std::string(spec.title);
  c.url = "index.html";
  c.inner = spec.inner;
  c.min_size = spec.min;
  // The fixed rows repeat their inner size as the minimum, so this maximum leaves them exactly one
  // size.
  if (spec.fixed) c.max_size = spec.inner;
  c.resizable = !spec.fixed;
  c.maximizable = spec.maximizable;
  c.decorations = false;
  c.transparent = true;
  // The toggles hide a window they find visible, so one built visible would vanish on its first
  // toggle.
  c.visible = false;
  c.focus = true;
  c.center = true;
  c.skip_taskbar = true;
  // The screen's embedded player starts videos without a click in it.
  c.autoplay = spec.label == "tube";
  return c;
}

bool secondary_window(Desktop& d, std::string_view label, shell::App* app) {
  if (d.exists(label)) return true;
  const WindowSpec* spec = window_spec(label);
  if (!spec) {
    QLOG_WARN(kTarget, "nieznane okno pomocnicze: {}", label);
    return false;
  }
  if (auto st = d.build(window_config(*spec)); !st) {
    if (d.exists(label)) return true;  // another caller built it meanwhile
    QLOG_WARN(kTarget, "nie mogę utworzyć okna {}: {}", label, st.error());
    return false;
  }
  // Only a window built by this call gets here; one that already existed has returned above and
  // keeps its look.
  if (app) glass_window(*app, label);
  return true;
}

bool ensure_secondary_window(shell::App& app, std::string_view label) {
  return app.on_gui([&] { return with_desktop(app, [&](Desktop& d) { return secondary_window(d, label, &app); }); });
}

std::shared_ptr<shell::Window> secondary_window(shell::App& app, std::string_view label) {
  if (!ensure_secondary_window(app, label)) return nullptr;
  return app.window(label);
}

bool is_shown(Desktop& d, std::string_view label) {
  if (!d.exists(label)) return false;
  return d.visible(label).value_or(false);
}

namespace {
bool shown(shell::App& app, std::string_view label) {
  return with_desktop(app, [&](Desktop& d) { return is_shown(d, label); });
}
}  // namespace

bool playlist_visible(shell::App& app) { return shown(app, "playlist"); }
bool library_visible(shell::App& app) { return shown(app, "library"); }
bool lyrics_visible(shell::App& app) { return shown(app, "lyrics"); }
bool tube_visible(shell::App& app) { return shown(app, "tube"); }
bool eq_visible(shell::App& app) { return shown(app, "equalizer"); }
bool turntable_visible(shell::App& app) { return shown(app, "turntable"); }

}  // namespace quelp::state
