/*
 * Holds the fixed table of command names and routes a call to the handler filed under its name.
 * The Registry constructor gives each name a placeholder answer, modules replace it through `sync`
 * or `async`, and `dispatch` looks the name up, wraps the invoke in a Call and turns what the
 * handler throws into an error answer. Work passed to the `blocking` family takes the invoke with
 * it to the pool, so the answer can leave after `dispatch` has returned.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::ipc {
namespace {

// A row of the table. `run` decides which handler slot of the Entry is used: Async takes `async`,
// while Inline and Sync share `sync` and are treated alike by `dispatch`.
struct Name {
  const char* name;
  Run run;
};

// Every command the pages may call, with where it runs.
constexpr Name kTable[] = {
    {"about_open", Run::Inline},
    {"reveal", Run::Inline},
    {"window_ready", Run::Inline},
    {"window_drag_started", Run::Inline},
    {"window_drag_finished", Run::Inline},
    {"lyrics_hide", Run::Inline},
    {"playlist_toggle", Run::Async},
    {"library_toggle", Run::Async},
    {"lyrics_toggle", Run::Async},
    {"eq_toggle", Run::Async},
    {"turntable_toggle", Run::Async},
    {"playlist_visible", Run::Sync},
    {"library_visible", Run::Sync},
    {"lyrics_visible", Run::Sync},
    {"eq_visible", Run::Sync},
    {"turntable_visible", Run::Sync},
    {"tube_visible", Run::Sync},
    {"tube_show", Run::Async},
    {"tube_hide", Run::Sync},
    {"options_show", Run::Async},
    {"options_tab", Run::Sync},
    {"show_about", Run::Async},
    {"audio_load", Run::Async},
    {"audio_play", Run::Sync},
    {"audio_pause", Run::Sync},
    {"audio_stop", Run::Sync},
    {"audio_seek", Run::Sync},
    {"audio_set_volume", Run::Sync},
    {"audio_set_balance", Run::Sync},
    {"audio_state", Run::Sync},
    {"audio_listen", Run::Sync},
    {"audio_unlisten", Run::Sync},
    {"audio_spectrum", Run::Sync},
    {"audio_waveform", Run::Sync},
    {"eq_set", Run::Sync},
    {"eq_on_set", Run::Sync},
    {"eq_state", Run::Sync},
    {"playlist_view", Run::Sync},
    {"playlist_remove", Run::Sync},
    {"playlist_clear", Run::Sync},
    {"playlist_select", Run::Sync},
    {"playlist_next", Run::Sync},
    {"playlist_previous", Run::Sync},
    {"playlist_add", Run::Async},
    {"audio_extensions", Run::Sync},
    {"playlist_cut", Run::Async},
    {"library_view", Run::Sync},
    {"library_create", Run::Sync},
    {"library_rename", Run::Sync},
    {"library_remove", Run::Sync},
    {"library_activate", Run::Sync},
    {"tags_read", Run::Async},
    {"tags_write", Run::Async},
    {"lyrics_current", Run::Async},
    {"cover", Run::Async},
    {"settings_snapshot", Run::Inline},
    {"quit", Run::Inline},
    {"eq_save", Run::Inline},
    {"set_clock_countdown", Run::Inline},
    {"visualisation_active_set", Run::Inline},
    {"screen_heartbeat", Run::Inline},
    {"clock_countdown", Run::Sync},
    {"set_playback_modes", Run::Sync},
    {"playback_modes", Run::Sync},
    {"set_visualiser_mode", Run::Sync},
    {"visualiser_mode", Run::Sync},
    {"visual_style_set", Run::Sync},
    {"slider_grip_set", Run::Sync},
    {"slider_grip", Run::Sync},
    {"slider_round_set", Run::Sync},
    {"slider_round", Run::Sync},
    {"language_set", Run::Sync},
    {"language", Run::Sync},
    {"skip_silence_set", Run::Sync},
    {"skip_silence", Run::Sync},
    {"level_match_set", Run::Sync},
    {"level_match", Run::Sync},
    {"screen_kind_set", Run::Sync},
    {"screen_kind", Run::Sync},
    {"screen_vis_set", Run::Sync},
    {"screen_vis", Run::Sync},
    {"screen_crt_set", Run::Sync},
    {"screen_crt", Run::Sync},
    {"visualisation_active", Run::Sync},
    {"screen_blocked", Run::Sync},
    {"skin_list", Run::Async},
    {"skin_install", Run::Async},
    {"skin_remove", Run::Async},
    {"skin_set", Run::Async},
    {"skin_active", Run::Async},
    {"skin_folder", Run::Sync},
    {"plugin_remove", Run::Async},
    {"visual_packs", Run::Async},
    {"deconstruct", Run::Async},
    {"youtube_disconnect", Run::Inline},
    {"youtube_status", Run::Sync},
    {"youtube_connect", Run::Sync},
    {"youtube_configure", Run::Sync},
    {"youtube_reload", Run::Sync},
    {"youtube_load", Run::Sync},
    {"youtube_pin", Run::Sync},
    {"youtube_unpin", Run::Sync},
    {"youtube_progress", Run::Sync},
    {"youtube_adopt", Run::Sync},
    {"youtube_player_url", Run::Sync},
    {"youtube_watch", Run::Async},
    {"youtube_web_hole", Run::Sync},
};
// Update the number together with the table, or the build stops. A name entered twice still counts
// as two here, although `emplace` in the constructor would keep only its first row.
static_assert(std::size(kTable) == 107);

// Placeholder body for names without a registered handler. Sync entries return it directly; async
// ones must pass it to `respond`, since their handlers return nothing.
Answer not_built(Call& c) {
  return fail(fmt::format("polecenie {} nie jest dostępne w tej wersji programu", c.command()));
}

// Owns the invoke from the hand-over until the task has answered. The App is only pointed to, so
// it must outlive the tasks in its pool.
struct Pending {
  shell::App* app;
  shell::Invoke invoke;
};

// Moves the invoke out of the caller, so a handler must read its arguments before calling this and
// must not use its own Call for the answer afterwards. `neutral` replaces the error text only when
// the work throws; an error the work returns is answered as it is.
void run_blocking(shell::App& app, shell::Invoke& invoke, std::function<Answer(Call&)> work,
                  std::optional<Json> neutral) {
  auto pending = std::make_shared<Pending>(Pending{&app, std::move(invoke)});
  // Moving need not empty a member (a raw pointer keeps its value), so the reply is cleared by
  // hand. From here the one in `pending` is the one to answer through.
  invoke.reply = nullptr;
  app.pool().submit([pending, work = std::move(work), neutral = std::move(neutral)] {
    Answer result;
    try {
      // A new Call over the stored invoke is needed: the one made by `dispatch` lives on that
      // function's stack and may be gone when the task runs.
      Call call(*pending->app, pending->invoke);
      result = work(call);
    } catch (const std::exception& e) {
      result = neutral ? Answer(*neutral) : fail(task_died(e.what()));
    } catch (...) {
      result = neutral ? Answer(*neutral) : fail(task_died("nieznany błąd"));
    }
    pending->app->answer(pending->invoke, std::move(result));
  });
}

}  // namespace

std::string task_died(std::string_view why) { return fmt::format("praca w tle przerwana: {}", why); }

std::string Call::missing(std::string_view key) const {
  // The key ends up in the text twice. For `cover` called without `path` the detail is "command
  // cover missing required key path", and `invalid` puts "invalid args `path` for command `cover`:
  // " before it.
  return invalid(key, fmt::format("command {} missing required key {}", command(), key));
}

std::string Call::invalid(std::string_view key, std::string_view detail) const {
  // The detail may repeat the value the page sent, of any length: cut as a path is.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), names::shown_path(detail));
}

void Call::blocking(std::function<Answer()> work) {
  run_blocking(app, invoke_, [work = std::move(work)](Call&) { return work(); }, std::nullopt);
}

void Call::blocking(std::function<Answer(Call&)> work) { run_blocking(app, invoke_, std::move(work), std::nullopt); }

void Call::blocking_or(std::function<Answer()> work, Json neutral) {
  run_blocking(app, invoke_, [work = std::move(work)](Call&) { return work(); }, std::move(neutral));
}

void Call::respond(Answer answer) { app.answer(invoke_, std::move(answer)); }

void Call::respond_text(std::shared_ptr<const std::string> text, std::size_t offset) {
  app.answer_text(invoke_, std::move(text), offset);
}

std::vector<std::string> Call::paths(std::string_view key) const {
  std::vector<std::string> out;
  // `arg` converts the whole list before the loop starts, so one bad element throws and no partial
  // list gets out.
  for (auto& p : arg<std::vector<Path>>(key)) out.push_back(std::move(p.value));
  return out;
}

namespace detail {
std::expected<Index, std::string> as_index(const Json& v) {
  auto r = json::as_u64(v);
  if (!r) {
    auto e = r.error();
    // Only the type name in the message is changed, to suit a list position. The last match is
    // taken, so the same words quoted earlier in the text stay as they were; 12 is the length of
    // "expected u64".
    if (auto pos = e.rfind("expected u64"); pos != std::string::npos) e.replace(pos, 12, "expected usize");
    return std::unexpected(e);
  }
  return Index{static_cast<std::size_t>(*r)};
}

std::expected<Path, std::string> as_path(const Json& v) {
  auto s = json::as_string(v);
  if (!s) return std::unexpected(s.error());
  if (s->find('\0') != std::string::npos)
    return std::unexpected(std::string("invalid value: a string with a NUL byte, expected a path"));
  return Path{std::move(*s)};
}
}  // namespace detail

Registry::Registry() {
  for (const auto& n : kTable) {
    // Just one of the two slots gets filled. The other stays an empty function, which throws when
    // called, so callers must choose by `run`.
    Entry e{n.run, nullptr, nullptr};
    if (n.run == Run::Async)
      e.async = [](Call& c) { c.respond(not_built(c)); };
    else
      e.sync = not_built;
    entries_.emplace(n.name, std::move(e));
  }
}

void Registry::sync(std::string_view name, Handler handler) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error(fmt::format("unknown command {}", name));
  // Inline names are accepted as well, because they use the same slot. Registering a name again
  // replaces the earlier handler without notice.
  if (it->second.run == Run::Async) throw std::logic_error(fmt::format("command {} is asynchronous", name));
  it->second.sync = std::move(handler);
}

void Registry::async(std::string_view name, AsyncHandler handler) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error(fmt::format("unknown command {}", name));
  if (it->second.run != Run::Async) throw std::logic_error(fmt::format("command {} is synchronous", name));
  it->second.async = std::move(handler);
}

// Returns true for a known name even when its handler failed, since the failure has then been sent
// as the answer. False means nothing was answered and the caller still has to deal with the
// invoke.
bool Registry::dispatch(shell::App& app, shell::Invoke& invoke) const {
  auto it = entries_.find(invoke.command);  // exact, case-sensitive
  if (it == entries_.end()) return false;
  Call call(app, invoke);
  try {
    if (it->second.run == Run::Async) {
      // Nothing is answered here when the handler returns: it must have responded or handed the
      // invoke to the pool, or the page is left waiting.
      it->second.async(call);
    } else {
      call.respond(it->second.sync(call));
    }
  } catch (const ArgError& e) {
    // ArgError does not derive from std::exception, so it needs its own clause; without it a bad
    // argument would end in the catch-all below and lose its text. It is answered unchanged and
    // not logged.
    call.respond(fail(e.text));
  } catch (const std::exception& e) {
    QLOG_ERROR("quelp_lib", "polecenie {} zawiodło: {}", invoke.command, e.what());
    call.respond(fail(fmt::format("polecenie {} zawiodło: {}", invoke.command, e.what())));
  } catch (...) {
    // Nothing may cross back into the shell's C callback.
    QLOG_ERROR("quelp_lib", "polecenie {} zawiodło", invoke.command);
    call.respond(fail(fmt::format("polecenie {} zawiodło: nieznany błąd", invoke.command)));
  }
  return true;
}

}  // namespace quelp::ipc
