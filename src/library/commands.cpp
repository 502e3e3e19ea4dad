// The library commands. Each copies the queue first (queue lock only), then works
// under the library lock, and replaces the queue and emits only after releasing it.
#include "commands.hpp"

#include "library/library.hpp"
#include "startup_seams.hpp"
#include "state/budget.hpp"
#include "state/save.hpp"
#include "tags/tags.hpp"
#include "util/log.hpp"

namespace quelp::library {
namespace {

Library& library_of(ipc::Call& c) { return c.app.state<Library>(); }

// The active list's count follows the queue.
void sync_queue(shell::App& app, Library& library) { library.sync(app.state<playlist::Playlist>().size()); }

// The common tail of every command that changes or may change the tree.
ipc::Answer finish(shell::App& app, const LibraryView& view) {
  broadcast(app, view);
  state::save_soon(app);
  return to_json(view);
}

}  // namespace

void register_commands(ipc::Registry& r) {
  r.sync("library_view", [](ipc::Call& c) -> ipc::Answer { return to_json(library_of(c).view()); });

  r.sync("library_create", [](ipc::Call& c) -> ipc::Answer {
    auto parent = c.opt<std::uint64_t>("parent");
    auto name = c.arg<std::string>("name");
    if (!state::Footprint::measure(c.app).fits(state::list_bytes(clean(name, 0), kDeepestLevel)))
      return fail(state::too_large_text(c.app));
    LibraryView view;
    {
      auto l = library_of(c).guarded().lock();
      if (!l) return to_json(LibraryView{});
      const std::uint64_t before = l->next_id;
      const std::uint64_t id = before + 1;
      l->next_id = id;
      Node list{id, clean(name, id), {}, {}};
      if (!parent) {
        l->nodes.push_back(std::move(list));
      } else {
        auto level = depth_of(l->nodes, *parent);
        if (!level || *level >= kDeepestLevel) {
          // A missing parent consumes the id; the depth limit gives it back.
          if (level) l->next_id = before;
          QLOG_INFO(kTarget, "nie zakładam listy: brak rodzica albo koniec poziomów");
        } else {
          find_mut(l->nodes, *parent)->children.push_back(std::move(list));
        }
      }
      view = l->view();
    }
    return finish(c.app, view);
  });

  r.sync("library_rename", [](ipc::Call& c) -> ipc::Answer {
    auto id = c.arg<std::uint64_t>("id");
    auto name = c.arg<std::string>("name");
    LibraryView view;
    {
      auto l = library_of(c).guarded().lock();
      if (!l) return to_json(LibraryView{});
      if (Node* list = find_mut(l->nodes, id)) list->name = clean(name, id);
      view = l->view();
    }
    return finish(c.app, view);
  });

  r.sync("library_remove", [](ipc::Call& c) -> ipc::Answer {
    auto id = c.arg<std::uint64_t>("id");
    auto& library = library_of(c);
    if (library.guarded().poisoned()) return to_json(LibraryView{});
    const auto before = library.active();
    sync_queue(c.app, library);
    LibraryView view;
    std::optional<std::uint64_t> after;
    std::vector<playlist::Entry> reload;
    {
      auto l = library.guarded().lock();
      if (!l) return to_json(LibraryView{});
      if (remove_from(l->nodes, id)) {
        // The active list, or one of its ancestors, went with it.
        if (l->active && !find(l->nodes, *l->active)) l->active.reset();
        l->ensure_default();
      }
      after = l->active;
      // The queue goes with the list it was (a first list for an emptied tree starts empty).
      if (after != before) l->queue_size = 0;
      view = l->view();
    }
    if (after != before) {
      c.app.state<playlist::Playlist>().restore(std::move(reload), std::nullopt);
      playlist::announce_view(c.app);
    }
    return finish(c.app, view);
  });

  r.sync("library_activate", [](ipc::Call& c) -> ipc::Answer {
    auto id = c.arg<std::uint64_t>("id");
    auto& library = library_of(c);
    if (library.guarded().poisoned()) return to_json(LibraryView{});
    sync_queue(c.app, library);
    // The list becomes the queue and is kept twice in the state file: refused
    // here, where the page says so, when that would pass the file's bound.
    const auto footprint = state::Footprint::measure(c.app);
    // The list left takes the queue as it is; the list made active hands its
    // entries to the queue.
    auto held = c.app.state<playlist::Playlist>().view().entries;
    LibraryView view;
    std::optional<std::vector<playlist::Entry>> entries;
    {
      auto l = library.guarded().lock();
      if (!l) return to_json(LibraryView{});
      if (const Node* list = find(l->nodes, id)) {
        if (!footprint.fits_queue_of(state::entries_bytes(list->entries, state::kQueueDepth))) {
          QLOG_WARN(kTarget, "nie uaktywniam listy {}: {}", id, state::too_large_text(c.app));
          return fail(state::too_large_text(c.app));
        }
        entries = l->switch_to(id, std::move(held));
      }
      view = l->view();
    }
    if (entries) {
      c.app.state<playlist::Playlist>().restore(std::move(*entries), std::nullopt);
      seams::youtube_unload(c.app);
      playlist::announce_view(c.app);
      tags::refresh(c.app);
    }
    return finish(c.app, view);
  });
}

}  // namespace quelp::library
