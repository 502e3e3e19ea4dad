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

// Account file of the YouTube sign-in.
void youtube_load(shell::App& app);
// The listener of "tube:command" that drives the video-site window.
void follow_tube_commands(shell::App& app);

// The screen window's blocked visual kinds and its heartbeat watchdog.
void drop_blocked_kind(shell::App& app);
void start_watchdog(shell::App& app);

// The settings broadcast on every load of the main page.
void announce_settings(shell::App& app);
// Restoring state.json at start-up (setup step 3) and copying the engine flags (step 4).
void restore_state(shell::App& app);
// The exit save of state.json, once per process.
void exit_save(shell::App& app);
// Audio files named on the command line or by a second start.
void open_files(shell::App& app, const std::vector<std::string>& paths);
// Docking: a window moved; the main window was resized or focused.
void window_moved(shell::App& app, const std::string& label, int x, int y);
void sync_minimize(shell::App& app);

// Stem separation told of each successfully loaded track (audio_load, before it answers).
void stems_on_load(shell::App& app, const std::string& path);
// A delayed save of state.json (eq_on_set).
void save_soon(shell::App& app);
// Whether the saved state has been applied at start-up (eq_state answers null until then).
bool settings_restored(shell::App& app);

}  // namespace quelp::seams
