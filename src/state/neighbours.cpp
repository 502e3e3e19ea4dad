// None of these modules is registered in this build: the library, the skin store,
// the tag refresh and the window manager fill these bodies when they arrive.
#include "state/neighbours.hpp"

#include "state/persisted.hpp"

namespace quelp::state {

void sync_queue_into_library(shell::App&) {}
void sync_library(shell::App&, const std::vector<playlist::Entry>&) {}
std::optional<LibraryValues> library_values(shell::App&) { return std::nullopt; }
void restore_library(shell::App&, std::vector<library::Node>, std::optional<std::uint64_t>,
                     std::vector<playlist::Entry>) {}
void announce_library(shell::App&) {}

std::optional<std::string> active_skin_id(shell::App&) { return std::nullopt; }
void apply_skin(shell::App&, const std::optional<std::string>&) {}

void refresh_titles(shell::App&) {}

void place_main_window(shell::App&, const std::optional<MainLayout>&) {}
void reopen_windows(shell::App&, const Persisted&) {}

}  // namespace quelp::state
