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

// The current entry and its path, read under the queue lock.
Current current_of(const Inner& in) {
  Current c{in.current, std::nullopt};
  // An index outside the entries is passed on unchanged, but without a path.
  if (in.current && *in.current < in.entries.size()) c.path = in.entries[*in.current].path;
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
  Current current;
  auto order = queue.order();
  {
    // This lock ends with the block, before anything is emitted, while `order` stays held until
    // the answer is made. The position is read under the same lock as the step, so both events
    // describe the same moment.
    auto l = queue.guarded().lock();
    if (!l) return to_json(View{});
    target = l->step(delta, shuffle, repeat, seed);
    current = current_of(*l);
  }
  announce(c.app, target, current);
  return answer_queue(c);
}

}  // namespace

// Sends the position, schedules a save, then asks for playback if there is a target. With no
// target the first two still happen. Each emit catches its own failure, so a lost position event
// holds back neither the save nor the play request.
void announce(shell::App& app, const std::optional<Entry>& target, const Current& current) {
  emit_or_warn(app, "playlist:current", [&] { return to_json(current); },
               "nie mogę rozgłosić wskazanej pozycji: {}");
  state::save_soon(app);
  if (target) {
    emit_or_warn(app, "playlist:play", [&] { return to_json(*target); }, "nie mogę poprosić o odtworzenie: {}");
  } else {
    QLOG_INFO(kTarget, "nie ma dokąd przeskoczyć");
  }
}

void announce_view(shell::App& app) {
  auto& queue = app.state<Playlist>();
  // An edit that alters nothing still goes through change(), so the list is announced the way real
  // edits are. When change() answers false, a default View is sent instead.
  if (queue.change(app, [](Inner&) {})) return;
  try {
    app.emit_text("playlist:changed", json::dump(to_json(View{})), shell::App::Delivery::Latest);
  } catch (const std::exception& e) {
    QLOG_WARN(kTarget, "nie mogę rozgłosić zmiany listy: {}", std::string(e.what()));
  }
}

void report_rejected(shell::App& app, std::size_t count) {
  // Callers pass their totals unchecked; zero sends no event.
  if (count == 0) return;
  emit_or_warn(app, "playlist:rejected", [&] { return Json(count); },
               "nie mogę zgłosić nieobsługiwanych plików: {}");
}

// Has two ways to answer. If the kept text is available it goes out through respond_text and the
// returned Json is empty; otherwise the returned default View is the answer, so command handlers
// must pass the result on. Call it after the edit, so that the text can include it.
Result<Json> answer_queue(ipc::Call& call) {
  // The text the queue's events already keep: a long queue costs no tree here.
  auto text = call.app.state<Playlist>().view_text();
  if (!text) return to_json(View{});
  call.respond_text(std::move(text->text), text->offset);
  return Json();
}

void register_commands(ipc::Registry& r) {
  // Even this plain read holds `order`, so a folder scan's batch cannot slip in ahead of the
  // answer.
  r.sync("playlist_view", [](ipc::Call& c) -> ipc::Answer {
    auto order = c.app.state<Playlist>().order();
    return answer_queue(c);
  });

  r.sync("playlist_select", [](ipc::Call& c) -> ipc::Answer {
    auto index = c.arg<ipc::Index>("index").value;
    auto& queue = c.app.state<Playlist>();
    std::optional<Entry> target;
    Current current;
    auto order = queue.order();
    {
      auto l = queue.guarded().lock();
      if (!l) return to_json(View{});
      // An index past the end selects nothing: the current entry stays, `target` stays empty, and
      // announce sends the position without a play request.
      if (index < l->entries.size()) {
        l->current = index;
        // A copy, because it is used after the lock is released.
        target = l->entries[index];
      }
      current = current_of(*l);
    }
    announce(c.app, target, current);
    return answer_queue(c);
  });

  r.sync("playlist_next", [](ipc::Call& c) { return jump(c, +1); });
  r.sync("playlist_previous", [](ipc::Call& c) { return jump(c, -1); });

  r.sync("playlist_remove", [](ipc::Call& c) -> ipc::Answer {
    auto index = c.arg<ipc::Index>("index").value;
    auto& queue = c.app.state<Playlist>();
    auto order = queue.order();
    const bool changed = queue.change(
        c.app,
        [index](Inner& in) {
          if (index >= in.entries.size()) return;
          in.entries.erase(in.entries.begin() + static_cast<std::ptrdiff_t>(index));
          // Playback is not moved on: removing the current entry leaves none.
          if (in.current) {
            // Keeps the index on the same entry after the erase. With current at 5, removing 2
            // makes it 4, removing 5 leaves none, and removing 7 changes nothing. The decrement
            // needs current above `index`, so it cannot pass below zero.
            if (*in.current == index)
              in.current.reset();
            else if (*in.current > index)
              --*in.current;
          }
        });
    if (changed) state::save_soon(c.app);
    return answer_queue(c);
  });

  r.sync("playlist_clear", [](ipc::Call& c) -> ipc::Answer {
    auto& queue = c.app.state<Playlist>();
    auto order = queue.order();
    const bool changed = queue.change(
        c.app,
        [](Inner& in) {
          // Both are reset in one edit, so no reader under the lock finds an index into an emptied
          // list.
          in.entries.clear();
          in.current.reset();
        });
    if (changed) state::save_soon(c.app);
    return answer_queue(c);
  });

  register_import_commands(r);
  cut::register_commands(r);
}

}  // namespace quelp::playlist
