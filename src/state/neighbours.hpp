// What saving and restoring need of other modules: the library, the skins, the tag
// refresh and the windows. Each function says what it does; while its module is
// not registered (the skins are not part of this build yet, and unit tests of the
// state register no library) it does nothing, and a save keeps the values stored
// in state.json for what it cannot gather.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/node.hpp"
#include "playlist/playlist.hpp"
#include "shell/app.hpp"
#include "state/dock.hpp"

namespace quelp::state {

struct Persisted;
struct MainLayout;

// ---- library ----
// `Library::sync` with the queue's size (every `save_soon`).
void sync_queue_into_library(shell::App& app);
// `Library::sync` with the size of `entries` (every save).
void sync_library(shell::App& app, const std::vector<playlist::Entry>& entries);
struct LibraryValues {
  std::vector<library::Node> nodes;
  std::optional<std::uint64_t> active;
  // A list is active: it holds the queue, written in its place.
  bool active_is_queue = false;
};
// `Library::nodes` and `Library::active` from one look at the library; nothing
// while no library is registered or its lock is poisoned, so a save keeps the
// stored tree rather than losing it.
std::optional<LibraryValues> library_values(shell::App& app);
// `Library::restore` (first step of applying the saved state).
void restore_library(shell::App& app, std::vector<library::Node> nodes, std::optional<std::uint64_t> active,
                     std::size_t queue_size);
// `library::announce`: "library:changed" to every window.
void announce_library(shell::App& app);

// ---- skins ----
// The active skin's id; nothing while no skin store is registered.
std::optional<std::string> active_skin_id(shell::App& app);
// Makes a saved skin id active and broadcasts the active skin; null changes nothing.
void apply_skin(shell::App& app, const std::optional<std::string>& id);
// Applies the active skin's glass to a window; called once on each newly built
// secondary window, and again on the playlist window the restore reopens.
void glass_window(shell::App& app, std::string_view label);

// ---- tags ----
// `tags::refresh`: re-titles local queue entries from their tags in the background.
void refresh_titles(shell::App& app);

// ---- windows ----
// Moves the main window to its saved place (physical pixels) when that point lies
// on a monitor, and answers the anchor for the placements that follow: the saved
// point then (also when the move failed, which is logged), otherwise the main
// window's current place, or nothing when there is no main window.
std::optional<MainLayout> place_main_window(shell::App& app, const std::optional<MainLayout>& main);
// The docking state's remembered main position: while it is set, placements
// measure from it instead of from the main window's live place.
void set_main_anchor(shell::App& app, const std::optional<MainLayout>& anchor);
// Reopens the windows saved as open, each shown first and placed afterwards.
void reopen_windows(shell::App& app, const Persisted& record);
// Moves `main` and every other single-page window together onto a monitor, then
// each alone, `main` first.
void keep_windows_on_screen(shell::App& app);

}  // namespace quelp::state
