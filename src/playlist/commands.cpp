// The queue commands and the queue's events.
#include <fmt/format.h>

#include "commands.hpp"
#include "cut/cut.hpp"
#include "quelp_shared/json.hpp"
#include "playlist/import.hpp"
#include "playlist/playlist.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"

namespace quelp::playlist {
namespace {

// The shell reports no emit failures itself; what can still fail here is
// building the payload, and that must change nothing else.
template <class Build>
void emit_or_warn(shell::App& app, std::string_view event, Build&& build, fmt::format_string<std::string> warning) {
  try {
    app.emit(event, build());
  } catch (const std::exception& e) {
    QLOG_WARN(kTarget, warning, std::string(e.what()));
  }
}

Current current_of(const View& view) {
  Current c{view.current, std::nullopt};
  if (view.current && *view.current < view.entries.size()) c.path = view.entries[*view.current].path;
  return c;
}

// Next and previous: the flags are read before the queue is locked.
ipc::Answer jump(ipc::Call& c, int delta) {
  auto& settings = c.app.state<state::Settings>();
  const bool shuffle = settings.shuffle.load(std::memory_order_relaxed) != 0;
  const bool repeat = settings.repeat.load(std::memory_order_relaxed) != 0;
  auto& queue = c.app.state<Playlist>();
  auto seed = queue.seed_source();
  std::optional<Entry> target;
  View view;
  auto order = queue.order();
  {
    auto l = queue.guarded().lock();
    if (!l) return to_json(View{});
    target = l->step(delta, shuffle, repeat, seed);
    view = l->view();
  }
  return answer_in_order(c, announce(c.app, target, std::move(view)));
}

}  // namespace

View announce(shell::App& app, const std::optional<Entry>& target, View view) {
  emit_or_warn(app, "playlist:current", [&] { return to_json(current_of(view)); },
               "nie mogę rozgłosić wskazanej pozycji: {}");
  state::save_soon(app);
  if (target) {
    emit_or_warn(app, "playlist:play", [&] { return to_json(*target); }, "nie mogę poprosić o odtworzenie: {}");
  } else {
    QLOG_INFO(kTarget, "nie ma dokąd przeskoczyć");
  }
  return view;
}

void announce_view(shell::App& app) {
  auto& queue = app.state<Playlist>();
  if (queue.change(app, [](Inner&) {})) return;
  try {
    app.emit_text("playlist:changed", json::dump(to_json(View{})), shell::App::Delivery::Latest);
  } catch (const std::exception& e) {
    QLOG_WARN(kTarget, "nie mogę rozgłosić zmiany listy: {}", std::string(e.what()));
  }
}

void report_rejected(shell::App& app, std::size_t count) {
  if (count == 0) return;
  emit_or_warn(app, "playlist:rejected", [&] { return Json(count); },
               "nie mogę zgłosić nieobsługiwanych plików: {}");
}

Result<Json> answer_in_order(ipc::Call& call, const View& view) {
  call.respond(to_json(view));
  return Json();
}

void register_commands(ipc::Registry& r) {
  r.sync("playlist_view", [](ipc::Call& c) -> ipc::Answer {
    auto& queue = c.app.state<Playlist>();
    auto order = queue.order();
    // The text the queue's events already keep: a long queue costs no tree here.
    auto text = queue.view_text();
    if (!text) return to_json(View{});
    c.respond_text(std::move(text->text), text->offset);
    return Json();
  });

  r.sync("playlist_select", [](ipc::Call& c) -> ipc::Answer {
    auto index = c.arg<ipc::Index>("index").value;
    auto& queue = c.app.state<Playlist>();
    std::optional<Entry> target;
    View view;
    auto order = queue.order();
    {
      auto l = queue.guarded().lock();
      if (!l) return to_json(View{});
      if (index < l->entries.size()) {
        l->current = index;
        target = l->entries[index];
      }
      view = l->view();
    }
    return answer_in_order(c, announce(c.app, target, std::move(view)));
  });

  r.sync("playlist_next", [](ipc::Call& c) { return jump(c, +1); });
  r.sync("playlist_previous", [](ipc::Call& c) { return jump(c, -1); });

  r.sync("playlist_remove", [](ipc::Call& c) -> ipc::Answer {
    auto index = c.arg<ipc::Index>("index").value;
    auto& queue = c.app.state<Playlist>();
    auto order = queue.order();
    View view;
    const bool changed = queue.change(
        c.app,
        [index](Inner& in) {
          if (index >= in.entries.size()) return;
          in.entries.erase(in.entries.begin() + static_cast<std::ptrdiff_t>(index));
          // Playback is not moved on: removing the current entry leaves none.
          if (in.current) {
            if (*in.current == index)
              in.current.reset();
            else if (*in.current > index)
              --*in.current;
          }
        },
        &view);
    if (changed) state::save_soon(c.app);
    return answer_in_order(c, view);
  });

  r.sync("playlist_clear", [](ipc::Call& c) -> ipc::Answer {
    auto& queue = c.app.state<Playlist>();
    auto order = queue.order();
    View view;
    const bool changed = queue.change(
        c.app,
        [](Inner& in) {
          in.entries.clear();
          in.current.reset();
        },
        &view);
    if (changed) state::save_soon(c.app);
    return answer_in_order(c, view);
  });

  register_import_commands(r);
  cut::register_commands(r);
}

}  // namespace quelp::playlist
