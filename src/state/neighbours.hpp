// What saving and restoring need of modules that are not part of this build yet:
// the library, the skins, the tag refresh and the window manager. Each function
// says what it does once its module is registered; until then it does nothing, and
// a save keeps the values stored in state.json for what it cannot gather.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/node.hpp"
#include "playlist/playlist.hpp"
#include "shell/app.hpp"

namespace quelp::state {

struct Persisted;
struct MainLayout;

// ---- library ----
// `Playlist::view` then `Library::sync` of its entries (every `save_soon`).
void sync_queue_into_library(shell::App& app);
// `Library::sync` with a copy of `entries` (every save).
void sync_library(shell::App& app, const std::vector<playlist::Entry>& entries);
struct LibraryValues {
  std::vector<library::Node> nodes;
  std::optional<std::uint64_t> active;
};
// `Library::nodes` and `Library::active`; nothing while no library is registered.
std::optional<LibraryValues> library_values(shell::App& app);
// `Library::restore` (first step of applying the saved state).
void restore_library(shell::App& app, std::vector<library::Node> nodes, std::optional<std::uint64_t> active,
                     std::vector<playlist::Entry> entries);
// `library::announce`: "library:changed" to every window.
void announce_library(shell::App& app);

// ---- skins ----
// The active skin's id; nothing while no skin store is registered.
std::optional<std::string> active_skin_id(shell::App& app);
// Makes a saved skin id active and broadcasts the active skin; null changes nothing.
void apply_skin(shell::App& app, const std::optional<std::string>& id);

// ---- tags ----
// `tags::refresh`: re-titles local queue entries from their tags in the background.
void refresh_titles(shell::App& app);

// ---- windows ----
// Moves the main window to its saved place when that lies on a monitor and
// remembers the anchor in the docking state for the placements that follow.
void place_main_window(shell::App& app, const std::optional<MainLayout>& main);
// Reopens the windows saved as open, places them, clears the anchor and keeps the
// group and each window on screen.
void reopen_windows(shell::App& app, const Persisted& record);

}  // namespace quelp::state
