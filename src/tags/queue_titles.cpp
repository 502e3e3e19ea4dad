// Entry titles in the play queue: re-titled after a tag write, and by the
// background pass that the start-up restore and the activation of a library list
// start. The queue is read as a snapshot and renamed entry by entry, each call
// taking its lock briefly; no lock is held while a file is read.
#include "tags/tags.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

#include "playlist/playlist.hpp"
#include "state/save.hpp"

namespace quelp::tags {

void retitle(shell::App& app, const std::string& path, const std::string& title) {
  auto* queue = app.try_state<playlist::Playlist>();
  if (!queue) return;
  queue->rename(path, title);
  playlist::announce_view(app);
  state::save_soon(app);
}

std::size_t refresh_pass(shell::App& app) {
  auto* queue = app.try_state<playlist::Playlist>();
  if (!queue) return 0;
  std::size_t changed = 0;
  for (const auto& entry : queue->view().entries) {
    if (entry.source != playlist::Source::Local) continue;
    auto title = label(read(entry.path), entry.path);
    if (title == entry.title) continue;
    queue->rename(entry.path, title);
    ++changed;
  }
  if (changed) {
    QLOG_INFO("quelp_lib::tags", "podpisy ze znaczników: poprawiono {}", changed);
    playlist::announce_view(app);
    state::save_soon(app);
  }
  return changed;
}

void refresh(shell::App& app) {
  if (!spawn_detached("", [&app] { refresh_pass(app); }))
    QLOG_WARN("quelp_lib::tags", "nie mogę uruchomić odświeżania podpisów ze znaczników");
}

}  // namespace quelp::tags
