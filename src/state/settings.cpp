/*
 * Holds the command handlers through which pages read and change the shared Settings, plus helpers
 * that other modules use for language, kind and warnings. A typical setter limits the value,
 * stores it, tells the pages or the engine, asks for a delayed save and answers what it stored.
 * Storing comes first, so whoever reacts to the event and asks back finds the new value. Values
 * are read from Settings at each call, so handlers keep no copy of their own.
 */
#include "state/settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands.hpp"
#include "state/engine_link.hpp"
#include "state/save.hpp"
#include "util/log.hpp"

namespace quelp::state {
namespace {

Settings& settings(ipc::Call& c) { return c.app.state<Settings>(); }

// A getter of one boolean cell.
ipc::Handler read_flag(Cell Settings::*cell) {
  // Captures which member to read, not a reference to a cell; the Settings object is looked up
  // through the call each time.
  return [cell](ipc::Call& c) -> ipc::Answer { return Json(on(settings(c).*cell)); };
}

// A boolean setter: store, optional event, save, answer the value.
ipc::Handler set_flag(Cell Settings::*cell, const char* event, fmt::format_string<std::string> warning) {
  // `event` is kept as a bare pointer and `warning` refers to its text, so both must outlive the
  // handler, as string literals do. A null `event` means that the change is stored and saved
  // without a broadcast.
  return [cell, event, warning](ipc::Call& c) -> ipc::Answer {
    bool value = c.arg<bool>("value");
    put(settings(c).*cell, value);
    if (event) emit_or_warn(c.app, event, Json(value), warning);
    save_soon(c.app);
    return Json(value);
  };
}

}  // namespace

void emit_or_warn(shell::App& app, std::string_view event, const Json& payload,
                  fmt::format_string<std::string> warning) {
  // A failed broadcast ends here as a warning, so callers go on to their next step, usually the
  // save request, and the stored value is not lost with the event.
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    QLOG_WARN(kTarget, warning, std::string(e.what()));
  }
}

// These keys form the payload of "settings:restored" and the answer of `settings_snapshot`;
// renaming one changes both for the pages that read them.
Json to_json(const Restored& r) {
  Json j = Json::object();
  j["countdown"] = r.countdown;
  j["shuffle"] = r.shuffle;
  j["repeat"] = r.repeat;
  j["visual"] = r.visual;
  j["peaks"] = r.peaks;
  j["echo"] = r.echo;
  j["falloff"] = r.falloff;
  j["grip"] = r.grip;
  j["round"] = r.round;
  j["lang"] = r.lang;
  return j;
}

Json to_json(const Modes& m) {
  Json j = Json::object();
  j["shuffle"] = m.shuffle;
  j["repeat"] = m.repeat;
  return j;
}

std::string polish() { return "pl"; }

std::string language_of(Settings& s) {
  auto l = s.lang.lock();
  // A poisoned lock reads as Polish, the same fallback that normalise_language uses for unknown
  // values. Otherwise the text is copied while the lock is held.
  if (!l) return polish();
  return *l;
}

std::string language_of(shell::App& app) { return language_of(app.state<Settings>()); }

std::string msg(shell::App& app, std::string_view polish_text, std::string_view english_text) {
  // Only the exact text "en" selects English; anything else gets the Polish text.
  return std::string(language_of(app) == "en" ? english_text : polish_text);
}

std::string current_kind(Settings& s) {
  auto l = s.kind.lock();
  // The fallback matches the kind that screen control falls back to, so a caller gets a usable
  // name even from a poisoned lock.
  if (!l) return "random";
  return *l;
}

std::string current_kind(shell::App& app) { return current_kind(app.state<Settings>()); }

// The match is exact: "en" stays, while "EN", "de" and an empty text become "pl". The stored
// language can therefore only be one of two values when it comes through here.
std::string normalise_language(std::string_view value) { return value == "en" ? "en" : "pl"; }

// Gathers the cells one after another, not under a common lock, so a setter running on another
// thread may show in some fields and not in others. The kind and the screen looks are not part of
// it; they have commands of their own.
Restored restored_of(Settings& s) {
  Restored r;
  r.countdown = on(s.countdown);
  r.shuffle = on(s.shuffle);
  r.repeat = on(s.repeat);
  r.visual = get(s.visual);
  r.peaks = on(s.peaks);
  r.echo = on(s.echo);
  r.falloff = get(s.falloff);
  r.grip = get(s.grip);
  r.round = on(s.round);
  r.lang = language_of(s);
  return r;
}

std::optional<Restored> settings_snapshot(Settings& s) {
  // Until the `restored` flag is on, the cells may not yet hold the user's saved values, so the
  // caller gets nothing; the command turns that into a JSON null.
  if (!on(s.restored)) return std::nullopt;
  return restored_of(s);
}

void announce_settings(shell::App& app) {
  emit_or_warn(app, "settings:restored", to_json(restored_of(app.state<Settings>())),
               "nie mogę rozgłosić odtworzonych ustawień: {}");
}

void register_commands(ipc::Registry& r) {
  using ipc::Answer;
  using ipc::Call;

  // ---- inline ----
  r.sync("settings_snapshot", [](Call& c) -> Answer {
    auto snap = settings_snapshot(settings(c));
    return snap ? to_json(*snap) : Json();
  });
  r.sync("quit", [](Call& c) -> Answer {
    quit(c.app);
    return Json();
  });
  // Stores nothing itself and only asks for the delayed save.
  r.sync("eq_save", [](Call& c) -> Answer {
    save_soon(c.app);
    return Json();
  });
  r.sync("set_clock_countdown", [](Call& c) -> Answer {
    put(settings(c).countdown, c.arg<bool>("value"));
    save_soon(c.app);
    return Json();
  });
  r.sync("visualisation_active_set", [](Call& c) -> Answer {
    bool value = c.arg<bool>("value");
    // Unlike the other setters here, this one asks for no save: it changes the shared flag and
    // broadcasts it.
    put(settings(c).visualisation_active, value);
    emit_or_warn(c.app, "visualisation:active", Json(value), "nie mogę rozgłosić stanu wizualizacji: {}");
    return Json(value);
  });

  // ---- clock, queue modes, panel ----
  r.sync("clock_countdown", read_flag(&Settings::countdown));
  r.sync("set_playback_modes", [](Call& c) -> Answer {
    // Both arguments are taken before either is stored, so an exception while reading the second
    // leaves both modes as they were.
    bool shuffle = c.arg<bool>("shuffle");
    bool repeat = c.arg<bool>("repeat");
    put(settings(c).shuffle, shuffle);
    put(settings(c).repeat, repeat);
    save_soon(c.app);
    return Json();
  });
  r.sync("playback_modes", [](Call& c) -> Answer {
    auto& s = settings(c);
    return to_json(Modes{on(s.shuffle), on(s.repeat)});
  });
  r.sync("set_visualiser_mode", [](Call& c) -> Answer {
    auto value = c.arg<std::uint8_t>("value");
    // Values above the range are lowered, not refused: 200 is stored as 3. The explicit type is
    // needed because std::min does not accept a byte and an int together.
    put(settings(c).visual, std::min<std::uint8_t>(value, 3));
    save_soon(c.app);
    return Json();
  });
  r.sync("visualiser_mode", [](Call& c) -> Answer { return Json(get(settings(c).visual)); });
  r.sync("visual_style_set", [](Call& c) -> Answer {
    bool peaks = c.arg<bool>("peaks");
    bool echo = c.arg<bool>("echo");
    auto falloff = c.arg<std::uint8_t>("falloff");
    auto& s = settings(c);
    put(s.peaks, peaks);
    put(s.echo, echo);
    // Limited to 0 to 2, so a request for 7 stores 2.
    put(s.falloff, std::min<std::uint8_t>(falloff, 2));
    // Sends the whole set of restored settings, not just these three, through the same event as
    // after the start; listeners need no separate handling for a style change.
    announce_settings(c.app);
    save_soon(c.app);
    return Json();
  });

  // ---- sliders ----
  r.sync("slider_grip_set", [](Call& c) -> Answer {
    // Kept within 100 to 150: 80 becomes 100 and 200 becomes 150. The event and the answer carry
    // the limited value, so a caller can correct its slider.
    auto value = std::clamp<std::uint8_t>(c.arg<std::uint8_t>("value"), 100, 150);
    put(settings(c).grip, value);
    emit_or_warn(c.app, "settings:grip", Json(value), "nie mogę rozgłosić wielkości suwaków: {}");
    save_soon(c.app);
    return Json(value);
  });
  r.sync("slider_grip", [](Call& c) -> Answer { return Json(get(settings(c).grip)); });
  r.sync("slider_round_set",
         set_flag(&Settings::round, "settings:thumb", "nie mogę rozgłosić kształtu uchwytu: {}"));
  r.sync("slider_round", read_flag(&Settings::round));

  // ---- language ----
  r.sync("language_set", [](Call& c) -> Answer {
    // Normalised before storing, so the cell, the event and the answer agree on "pl" or "en"
    // whatever was sent.
    auto value = normalise_language(c.arg<std::string>("value"));
    {
      // A poisoned lock keeps the old text; the rest goes on as usual.
      auto l = settings(c).lang.lock();
      if (l) *l = value;
    }
    emit_or_warn(c.app, "settings:lang", Json(value), "nie mogę rozgłosić języka: {}");
    save_soon(c.app);
    return Json(value);
  });
  r.sync("language", [](Call& c) -> Answer { return Json(language_of(settings(c))); });

  // ---- playback options the engine also holds ----
  r.sync("skip_silence_set", [](Call& c) -> Answer {
    bool value = c.arg<bool>("value");
    put(settings(c).skip_silence, value);
    // The value goes to two places: the cell, which answers `skip_silence`, and the engine, which
    // applies it. Dropping this call would leave the two out of step.
    engine_skip_silence(c.app, value);
    save_soon(c.app);
    return Json(value);
  });
  r.sync("skip_silence", read_flag(&Settings::skip_silence));
  r.sync("level_match_set", [](Call& c) -> Answer {
    bool value = c.arg<bool>("value");
    put(settings(c).level_match, value);
    // As with skipping silence, the cell is updated first and the engine is told afterwards.
    engine_level_match(c.app, value);
    save_soon(c.app);
    return Json(value);
  });
  r.sync("level_match", read_flag(&Settings::level_match));

  // ---- screen window looks ----
  r.sync("screen_crt_set", set_flag(&Settings::crt, "screen:style", "nie mogę rozgłosić wyglądu ekranu: {}"));
  r.sync("screen_crt", read_flag(&Settings::crt));
  r.sync("screen_vis_set", set_flag(&Settings::vis, "screen:vis", "nie mogę rozgłosić trybu ekranu: {}"));
  r.sync("screen_vis", read_flag(&Settings::vis));
  r.sync("visualisation_active", read_flag(&Settings::visualisation_active));
}

}  // namespace quelp::state
