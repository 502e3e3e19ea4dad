// The screen window's control: its visual kind and the name rule, the table that
// maps the numeric kind of older state files to a name, the kinds that hung the
// screen (hung-visuals.json), the page's heartbeat and the watchdog that closes a
// hung screen window.
//
// The kind lives in `Settings::kind`; this module is the only writer after the
// start-up restore. The blocked list has no cache: every reader reads the file.
// "random" (the screen picks its own presets) is the fallback of every refusal
// and of every hang, so it is never blocked: a file that lists it anyway does
// not stop it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/guarded.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::state {

// Index = the numeric kind older versions stored under "kind".
extern const std::array<std::string_view, 140> SCREEN_KINDS;

// 1 to 64 bytes, each an ASCII digit or letter, "-" or "_".
bool valid_kind(std::string_view name);

// ---- hung-visuals.json ----

// The version the file is written with and the only one it is read with, so the
// list starts afresh with each new version of the program.
inline constexpr std::string_view kBlockedVersion = shell::kVersion;
// A larger file is not ours: it reads as empty without being read.
inline constexpr std::uintmax_t kMaxBlockedBytes = 1u << 20;

// The configuration directory joined with "hung-visuals.json"; nothing when the
// directory is unknown. Creates nothing.
std::optional<std::filesystem::path> blocked_file(shell::App& app);
// The text elements of `kinds` in order, when the bytes are a JSON object whose
// `version` is the text kBlockedVersion and whose `kinds` is an array; an empty
// list for anything else. Never throws.
std::vector<std::string> parse_blocked(std::string_view bytes);
// The file's bytes: {"kinds":[...],"version":"0.9.0"}, compact.
std::string blocked_json(const std::vector<std::string>& kinds);
// Reads `path` bounded (a regular file of at most kMaxBlockedBytes, opened
// without blocking) and parses it; anything unreadable is an empty list.
std::vector<std::string> read_blocked(const std::filesystem::path& path);
// The list of the configuration directory's file, "random" left out. Any thread.
std::vector<std::string> blocked_kinds(shell::App& app);

// ---- the kind ----

// Accepts a valid, unblocked name: stores it, broadcasts "screen:kind", asks for
// a delayed save and answers it. A refusal changes, sends and saves nothing and
// answers the kind in force. GUI thread (any thread works).
std::string screen_kind_set(shell::App& app, std::string_view value);
// At start-up, after the restore: a blocked kind becomes "random", with no event
// and no save (the pages read the kind when they open).
void drop_blocked_kind(shell::App& app);

// ---- heartbeat and watchdog ----

using BeatClock = std::chrono::steady_clock;
using Beat = Guarded<std::optional<BeatClock::time_point>>;
// When the screen page last beat; empty while no watched screen window exists.
// Locked only for a read or an update.
extern Beat TUBE_BEAT;

// A silence longer than this is a hang (exactly this long is not yet).
inline constexpr auto kHangAfter = std::chrono::seconds(12);
// The watchdog's pause before each check.
inline constexpr auto kWatchEvery = std::chrono::seconds(2);

// Sets the beat to `now` whatever the window's state; a poisoned beat is left alone.
void heartbeat(Beat& beat, BeatClock::time_point now);

// The screen window as one check sees it. A query that failed is nothing.
struct TubeLook {
  std::optional<bool> visible;
  std::optional<bool> minimized;
};

// What a check reads and does outside this module; the shell's by default.
struct Watch {
  std::function<BeatClock::time_point()> now;
  // The window labelled `tube`, or nothing when it does not exist. Must not wait
  // for the GUI thread.
  std::function<std::optional<TubeLook>()> look;
  // Closes the window without a close request to its page. Must not wait for the
  // GUI thread; failures are the implementation's to log.
  std::function<void()> destroy;
  Beat* beat = &TUBE_BEAT;
};
// Reads the shell's window-state cache and destroys through a closure posted to
// the GUI thread.
Watch shell_watch(shell::App& app);

// One check. Answers true when it found the screen hung and closed it: with `vis`
// on, the kind is blocked (unless it is "random") and falls back to "random"
// ("screen:kind"); in every case the window is destroyed, "tube:hung" carries the
// kind that was in force and a delayed save is asked for. Any thread but the GUI
// thread's own loop is fine; the real one runs on the watchdog thread.
bool watch_tube(shell::App& app, const Watch& watch);

// Starts the thread "quelp-screen-watchdog" (a check every kWatchEvery, for the
// life of the process). When the thread cannot start the program goes on without
// it, silently.
void start_watchdog(shell::App& app);

// `screen_kind`, `screen_kind_set`, `screen_blocked` and `screen_heartbeat`.
void register_screen_commands(ipc::Registry& r);

}  // namespace quelp::state
