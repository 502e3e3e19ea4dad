// What saving and restoring touch in other modules. The library, the skin store
// and the window manager are not part of this build yet; they fill their bodies
// when they arrive.
#include "state/neighbours.hpp"

#include "state/persisted.hpp"
#include "tags/tags.hpp"

namespace quelp::state {

void sync_queue_into_library(shell::App&) {}
void sync_library(shell::App&, const std::vector<playlist::Entry>&) {}
std::optional<LibraryValues> library_values(shell::App&) { return std::nullopt; }
void restore_library(shell::App&, std::vector<library::Node>, std::optional<std::uint64_t>,
                     std::vector<playlist::Entry>) {}
void announce_library(shell::App&) {}

std::optional<std::string> active_skin_id(shell::App&) { return std::nullopt; }
void apply_skin(shell::App&, const std::optional<std::string>&) {}

void refresh_titles(shell::App& app) { tags::refresh(app); }

void place_main_window(shell::App&, const std::optional<MainLayout>&) {}
void reopen_windows(shell::App&, const Persisted&) {}

}  // namespace quelp::state
