// The shared runtime settings every window follows, the language functions of the
// back end, and the settings commands with their events.
//
// `Settings` is registered fourth at start-up with its defaults, overwritten once
// when the saved state is applied, read by every save, and changed afterwards only
// by the commands. The two texts sit behind their own locks; every other field is
// an independent atomic byte, read and written without a lock (nothing relies on
// two of them changing together). A non-zero byte reads as true.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "util/guarded.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::state {

using Json = nlohmann::ordered_json;

inline constexpr const char* kTarget = "quelp_lib::state";

using Cell = std::atomic<std::uint8_t>;

struct Settings {
  Guarded<std::string> lang{"pl"};     // always "pl" or "en"
  Guarded<std::string> kind{"random"};  // visual kind of the screen window
  Cell countdown{0};                    // the clock shows the remaining time
  Cell shuffle{0};
  Cell repeat{0};
  Cell visual{0};  // panel visualiser: 0 bars, 1 scope, 2 waterfall, 3 logo
  Cell peaks{1};
  Cell echo{1};
  Cell falloff{1};       // 0..2
  Cell skip_silence{1};  // copy of the engine's flag
  Cell level_match{0};   // copy of the engine's flag
  Cell crt{0};
  Cell vis{0};
  Cell visualisation_active{0};  // playback running, as the main window reports; not saved
  Cell restored{0};              // the saved state has been applied; set once
  Cell grip{100};                // slider grip size in percent, 100..150
  Cell round{0};
};

inline bool on(const Cell& c) { return c.load(std::memory_order_relaxed) != 0; }
inline std::uint8_t get(const Cell& c) { return c.load(std::memory_order_relaxed); }
inline void put(Cell& c, std::uint8_t v) { c.store(v, std::memory_order_relaxed); }
inline void put(Cell& c, bool v) { c.store(v ? 1 : 0, std::memory_order_relaxed); }

// The settings snapshot of the pages ("settings:restored", `settings_snapshot`).
struct Restored {
  bool countdown = false, shuffle = false, repeat = false;
  std::uint8_t visual = 0;
  bool peaks = true, echo = true;
  std::uint8_t falloff = 1, grip = 100;
  bool round = false;
  std::string lang = "pl";
  bool operator==(const Restored&) const = default;
};
Json to_json(const Restored& r);

// Answer of `playback_modes`.
struct Modes {
  bool shuffle = false, repeat = false;
};
Json to_json(const Modes& m);

// "pl": the default language.
std::string polish();

// A copy of the language; "pl" when its lock is poisoned. Any thread.
std::string language_of(shell::App& app);
std::string language_of(Settings& s);
// The English text when the language is exactly "en", else the Polish one.
std::string msg(shell::App& app, std::string_view polish_text, std::string_view english_text);
// A copy of the visual kind ("random" when its lock is poisoned). Any thread.
std::string current_kind(shell::App& app);
std::string current_kind(Settings& s);

// "en" for exactly "en", "pl" for anything else.
std::string normalise_language(std::string_view value);

// The flag cells first, the language last; no lock across the reads.
Restored restored_of(Settings& s);
// Nothing until the saved state has been applied.
std::optional<Restored> settings_snapshot(Settings& s);
// Broadcasts "settings:restored" with the current record (whatever `restored` says).
void announce_settings(shell::App& app);

// Broadcasts `event`; a failure is only logged with `warning` (which takes the
// reason), so the caller's value stays stored and its answer stays the same.
void emit_or_warn(shell::App& app, std::string_view event, const Json& payload,
                  fmt::format_string<std::string> warning);

// The settings commands (every one of the table except the screen-kind commands
// and the heartbeat, which belong to the screen control), `quit` and `eq_save`.
void register_commands(ipc::Registry& r);

}  // namespace quelp::state
