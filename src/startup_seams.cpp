#include "startup_seams.hpp"

#include <fmt/ranges.h>

#include "plugins/plugins.hpp"
#include "skins/skins.hpp"
#include "util/log.hpp"
#include "youtube/youtube.hpp"

namespace quelp::seams {

void install_plugins_from_links(shell::App& app, const std::vector<std::string>& links) {
  plugins::install_from_links(app, links);
}

// Stem separation is not part of this build yet: nothing knows the add-on to forget.
void deconstruct_plugin_installed(shell::App&) {}

void install_skins_from_links(shell::App& app, const std::vector<std::string>& links) {
  skins::install_from_links(app, links);
}

void youtube_load(shell::App& app) {
  if (auto* yt = app.try_state<youtube::Youtube>()) yt->load(app);
}
void youtube_unload(shell::App& app) { youtube::unload(app); }
void follow_tube_commands(shell::App&) {}
void drop_blocked_kind(shell::App&) {}
void start_watchdog(shell::App&) {}

// Stem separation will drop the previous track's stem mix, turn cached stems on
// for this one when automatic use is on (installing its mixer as the engine's
// track hook) and broadcast "deconstruct:changed".
void stems_on_load(shell::App&, const std::string&) {}

}  // namespace quelp::seams
