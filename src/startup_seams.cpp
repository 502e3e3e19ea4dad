/*
 * Forwards start-up and routing calls to the feature modules, so that callers depend on one small
 * header instead of on each module.
 */
#include "startup_seams.hpp"

#include <fmt/ranges.h>

#include "deconstruct/deconstruct.hpp"
#include "plugins/plugins.hpp"
#include "skins/skins.hpp"
#include "state/screen.hpp"
#include "util/log.hpp"
#include "youtube/youtube.hpp"
#include "youtube_web/youtube_web.hpp"

namespace quelp::seams {

void install_plugins_from_links(shell::App& app, const std::vector<std::string>& links) {
  plugins::install_from_links(app, links);
}

void deconstruct_plugin_installed(shell::App& app) { deconstruct::plugin_installed(app); }

void install_skins_from_links(shell::App& app, const std::vector<std::string>& links) {
  skins::install_from_links(app, links);
}

// Does nothing when no `Youtube` state is registered, whereas `youtube_unload` makes its call
// without that check.
void youtube_load(shell::App& app) {
  if (auto* yt = app.try_state<youtube::Youtube>()) yt->load(app);
}
void youtube_unload(shell::App& app) { youtube::unload(app); }
void follow_tube_commands(shell::App& app) { youtube_web::follow_commands(app); }
void drop_blocked_kind(shell::App& app) { state::drop_blocked_kind(app); }
void start_watchdog(shell::App& app) { state::start_watchdog(app); }

// The lookup only tests that the state is registered; `on_load` gets the application, and without
// the state the track is passed over quietly.
void stems_on_load(shell::App& app, const std::string& path) {
  if (app.try_state<deconstruct::Deconstruct>()) deconstruct::on_load(app, path);
}

}  // namespace quelp::seams
