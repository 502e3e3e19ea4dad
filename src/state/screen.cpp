/*
 * Keeps the current visual kind, the list of kinds that hung the screen, and a watchdog over the
 * screen window. Page commands change the kind and refresh the shared beat; a separate thread
 * compares that beat with the clock every two seconds. When the silence grows too long, the check
 * writes the kind to the blocked file, falls back to "random" and has the window destroyed. Later
 * requests for that kind are then refused, because each request reads the file again. Locks are
 * held only around the beat and the kind, not across file access or events.
 */
#include "state/screen.hpp"

#include <algorithm>
#include <thread>

#include "commands.hpp"
#include "quelp_shared/json.hpp"
#include "shell/window.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"
#include "util/threads.hpp"

namespace quelp::state {

// The position of a name is its meaning for an old state file: number 1 maps to "bars" and 4 to
// "scope". Inserting, removing or reordering entries would silently turn stored numbers into other
// kinds.
const std::array<std::string_view, 140> SCREEN_KINDS = {
    "random", "bars", "barsFire", "barsIce", "scope", "scopeGlow", "waterfall", "sonogram", "tunnel", "vortex",
    "well", "blackHole", "wormhole", "hyperspace", "ribbon", "ribbonTriple", "spiral", "snail", "rose", "rose12",
    "kaleido", "kaleidoGlass", "snowflake", "mandala", "moire", "moireTunnel", "lattice", "latticeBreath",
    "sphere", "spherePlasma", "mesh", "meshNeon", "stars", "logo", "logoWave", "logoTunnel", "fire", "pentagram",
    "pentagramCold", "plasma", "plasmaLava", "blobs", "lavaLamp", "sparks", "fireworks", "rain", "rainAmber",
    "aurora", "auroraViolet", "silk", "silkEmber", "julia", "juliaFire", "juliaOcean", "polytunnel",
    "polytunnelHex", "polytunnelTri", "attractor", "attractorKaleido", "attractorGold", "interference",
    "interferenceDuo", "interferenceLava", "menger", "mengerEmber", "mengerIce", "terrain", "terrainDusk",
    "terrainIce", "orb", "orbMolten", "orbFrost", "city", "cityEmber", "cityIce", "cityNight", "laser",
    "laserEmber", "laserIce", "smoke", "smokeEmber", "smokeIce", "pillars", "pillarsEmber", "pillarsIce", "halo",
    "haloEmber", "haloIce", "fireBlue", "planet", "planetEmber", "planetIce", "crystal", "crystalEmber",
    "crystalIce", "eclipse", "eclipseEmber", "eclipseIce", "disc", "discEmber", "discIce", "pulse", "pulseEmber",
    "pulseIce", "mesh3", "mesh3Ember", "mesh3Ice", "fan", "fanEmber", "fanIce", "scribble", "scribbleEmber",
    "scribbleIce", "ribbonWater", "ribbonWaterEmber", "ribbonWaterIce", "wavemesh", "wavemeshEmber",
    "wavemeshIce", "lowpoly", "lowpolyEmber", "lowpolyIce", "globe", "globeEmber", "globeIce", "tiles",
    "tilesEmber", "tilesIce", "hud", "hudEmber", "hudIce", "wirering", "wireringEmber", "wireringIce", "galaxy",
    "galaxyEmber", "galaxyIce", "saturn", "saturnEmber", "saturnIce",
};

// Tests the form of the name only, not membership in SCREEN_KINDS, so a well-formed name absent
// from the table passes. Taking the bytes as unsigned keeps those of non-ASCII text above 'z',
// hence refused.
bool valid_kind(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Beat TUBE_BEAT;

namespace {

constexpr std::string_view kRandom = "random";

void announce_kind(shell::App& app, std::string_view kind) {
  emit_or_warn(app, "screen:kind", Json(std::string(kind)), "nie mogę rozgłosić rodzaju wizualizacji: {}");
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Given to the strict parser as its key filter; a new field in the file must be named here too, or
// parse_blocked will not find it.
bool blocked_key(std::string_view key) { return key == "kinds" || key == "version"; }

}  // namespace

// ---- hung-visuals.json ----

std::optional<std::filesystem::path> blocked_file(shell::App& app) {
  const auto& dir = app.dirs().config;
  if (dir.empty()) return std::nullopt;
  return dir / "hung-visuals.json";
}

std::vector<std::string> parse_blocked(std::string_view bytes) {
  std::vector<std::string> out;
  // Only the two keys are kept, so a huge value under another key costs no memory.
  auto doc = json::parse_strict(bytes, blocked_key);
  if (!doc || !doc->is_object()) return out;
  auto version = doc->find("version");
  // The type test must come before get_ref, which throws when the value is not a string. A list
  // written under another version ends here as empty.
  if (version == doc->end() || !version->is_string() || version->get_ref<const std::string&>() != kBlockedVersion)
    return out;
  auto kinds = doc->find("kinds");
  if (kinds == doc->end() || !kinds->is_array()) return out;
  // Elements that are not text are skipped one by one, so ["bars", 5, "fire"] still gives "bars"
  // and "fire".
  for (const auto& k : *kinds)
    if (k.is_string()) out.push_back(k.get<std::string>());
  return out;
}

std::string blocked_json(const std::vector<std::string>& kinds) {
  Json j = Json::object();
  j["kinds"] = kinds;
  j["version"] = std::string(kBlockedVersion);
  return json::dump(j);
}

std::vector<std::string> read_blocked(const std::filesystem::path& path) {
  auto text = files::read_small_file(path, kMaxBlockedBytes);
  if (!text) return {};
  return parse_blocked(*text);
}

std::vector<std::string> blocked_kinds(shell::App& app) {
  auto path = blocked_file(app);
  if (!path) return {};
  auto list = read_blocked(*path);
  // Removes each occurrence, so a file edited by hand cannot take away the fallback that the hang
  // handling relies on.
  std::erase(list, std::string(kRandom));
  return list;
}

// ---- the kind ----

std::string screen_kind_set(shell::App& app, std::string_view value) {
  auto& s = app.state<Settings>();
  if (!valid_kind(value)) return current_kind(s);
  // The form is checked first, so a malformed name costs no file read. From here on, each request
  // reads the blocked list from disk.
  if (listed(blocked_kinds(app), value)) return current_kind(s);
  {
    // A poisoned kind cannot be replaced: the request is refused like a blocked one.
    auto l = s.kind.lock();
    if (!l) return current_kind(s);
    *l = std::string(value);
  }
  // The inner block has released the kind's lock by now, so neither the event nor the save request
  // runs under it.
  announce_kind(app, value);
  save_soon(app);
  return std::string(value);
}

void drop_blocked_kind(shell::App& app) {
  auto& s = app.state<Settings>();
  // The file is read before the lock is taken, so other threads asking for the kind do not wait
  // for the disk.
  auto blocked = blocked_kinds(app);
  if (blocked.empty()) return;
  auto l = s.kind.lock();
  if (l && listed(blocked, *l)) *l = std::string(kRandom);
}

// ---- heartbeat and watchdog ----

void heartbeat(Beat& beat, BeatClock::time_point now) {
  auto l = beat.lock();
  if (l) *l = now;
}

// The closures hold `app` by reference, so the application must outlive the returned Watch. `beat`
// keeps its default, TUBE_BEAT, the same one the heartbeat command updates.
Watch shell_watch(shell::App& app) {
  Watch w;
  w.now = [] { return BeatClock::now(); };
  w.look = [&app]() -> std::optional<TubeLook> {
    auto tube = app.window("tube");
    if (!tube) return std::nullopt;
    auto g = tube->geometry();  // the cache: never waits for the GUI thread
    return TubeLook{g.visible, g.minimized};
  };
  w.destroy = [&app] {
    auto tube = app.window("tube");
    if (!tube) return;
    // The page's script may be stuck: the window goes without asking it.
    app.post([tube] {
      if (auto st = tube->destroy(); !st) QLOG_WARN(kTarget, "nie mogę zamknąć zawieszonego okna ekranu: {}", st.error());
    });
  };
  return w;
}

// Works in two stages: the beat is judged under its lock, then the lock is released before the
// file, the events and the destroy. Keeping it through the second stage would make heartbeats wait
// for the disk.
bool watch_tube(shell::App& app, const Watch& watch) {
  auto look = watch.look();
  if (!look) {
    // With no window the beat is cleared, so a window opened later is not measured against the
    // beat of an earlier one.
    if (auto l = watch.beat->lock()) l->reset();
    return false;
  }
  // An unknown visibility counts as hidden, so a failed query cannot lead to a closed window; an
  // unknown minimized state counts as not minimized. A hidden or minimized window is not timed.
  const bool watched = look->visible.value_or(false) && !look->minimized.value_or(false);
  bool hung = false;
  {
    auto l = watch.beat->lock();
    if (!l) return false;
    if (!watched) {
      l->reset();
      return false;
    }
    const auto now = watch.now();
    if (!*l) *l = now;  // timing starts with the first check that sees the window
    // With the last beat at 100 s, a check at 112 s gives 12 > 12, not hung; the next one, at 114
    // s, gives 14 > 12, hung. Where the line above has just set the beat, the difference is zero.
    hung = now - **l > kHangAfter;
  }
  if (!hung) return false;

  QLOG_ERROR(kTarget, "okno ekranu przestało odpowiadać — zamykam tylko to okno");
  auto& s = app.state<Settings>();
  // Copied before the fallback below overwrites it, since both the blocked list and "tube:hung"
  // need the kind that was showing.
  const std::string kind = current_kind(s);
  if (on(s.vis)) {
    // Read, extend and rewrite: the kinds already blocked under this version are kept, while a
    // file of another version reads as empty and is replaced by a fresh list.
    auto blocked = blocked_kinds(app);
    if (kind != kRandom && !listed(blocked, kind)) blocked.push_back(kind);
    if (auto path = blocked_file(app)) {
      std::error_code ec;
      std::filesystem::create_directories(path->parent_path(), ec);
      // A failed write is logged and the rest goes on: the kind still falls back and the window
      // still closes, but the kind stays selectable.
      if (auto st = write_atomically(*path, blocked_json(blocked), false); !st)
        QLOG_WARN(kTarget, "nie mogę zapisać listy zawieszonych wizualizacji: {}", st.error());
    }
    if (auto l = s.kind.lock()) *l = std::string(kRandom);
    announce_kind(app, kRandom);
  }
  // Cleared before the destroy because shell_watch only posts it: if the window is still there at
  // the next check, timing starts anew instead of reporting the same hang again.
  if (auto l = watch.beat->lock()) l->reset();
  watch.destroy();
  emit_or_warn(app, "tube:hung", Json(kind), "nie mogę zgłosić zawieszenia okna ekranu: {}");
  save_soon(app);
  return true;
}

// The thread keeps a reference to `app` and its loop has no exit, so `app` must live as long as
// the process. The pause comes first, so the first check runs two seconds after the start.
void start_watchdog(shell::App& app) {
  (void)spawn_detached("quelp-screen-watchdog", [&app] {
    const Watch watch = shell_watch(app);
    for (;;) {
      std::this_thread::sleep_for(kWatchEvery);
      try {
        (void)watch_tube(app, watch);
      } catch (const std::exception& e) {
        // One failed check must not end the watching.
        QLOG_WARN(kTarget, "sprawdzenie okna ekranu nie powiodło się: {}", std::string(e.what()));
      }
    }
  });
}

void register_screen_commands(ipc::Registry& r) {
  using ipc::Answer;
  using ipc::Call;
  r.sync("screen_kind", [](Call& c) -> Answer { return Json(current_kind(c.app)); });
  r.sync("screen_kind_set",
         [](Call& c) -> Answer { return Json(screen_kind_set(c.app, c.arg<std::string>("value"))); });
  r.sync("screen_blocked", [](Call& c) -> Answer { return Json(blocked_kinds(c.app)); });
  r.sync("screen_heartbeat", [](Call&) -> Answer {
    // The time is taken here on arrival, from the same steady clock the watchdog reads, so changes
    // to the system time do not affect the comparison.
    heartbeat(TUBE_BEAT, BeatClock::now());
    return Json();
  });
}

}  // namespace quelp::state
