// Call sites of start-up and routing whose modules are not part of this build yet.
// Each one says plainly that the feature is missing rather than pretending; the
// module that provides it replaces the body with its call.
#pragma once

#include <string>
#include <vector>

#include "shell/app.hpp"

namespace quelp::seams {

// Add-ons and skins named by deep links (installers with their own threads).
void install_plugins_from_links(shell::App& app, const std::vector<std::string>& links);
void install_skins_from_links(shell::App& app, const std::vector<std::string>& links);
// Stem separation told that its add-on was just installed from a link: it will
// forget what it knew of the add-on and bring its window up.
void deconstruct_plugin_installed(shell::App& app);

// Account file of the YouTube sign-in.
void youtube_load(shell::App& app);
// The listener of "tube:command" that drives the video-site window.
void follow_tube_commands(shell::App& app);

// The screen window's blocked visual kinds and its heartbeat watchdog.
void drop_blocked_kind(shell::App& app);
void start_watchdog(shell::App& app);

// Activating a local list forgets the YouTube list marked as loaded into the
// queue and broadcasts the account's new status; the queue is not touched.
void youtube_unload(shell::App& app);

// Stem separation told of each successfully loaded track (audio_load, before it answers).
void stems_on_load(shell::App& app, const std::string& path);

}  // namespace quelp::seams
