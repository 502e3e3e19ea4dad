// The library: a tree of named lists of queue entries, at most three levels deep.
// At most one list is active: the play queue holds its entries (see `Inner`), and
// a save writes the queue in its place. Activating another list hands that list's
// entries to the queue and a copy of the queue to the list left. The tree and the
// active id live in state.json (keys "library" and "active") and are
// restored at start-up. The library window drives the tree through the five
// library commands; every change is broadcast as "library:changed".
//
//   node.hpp     Node, the stored form of one list, and its reader
//   library.hpp  Library (this file), its views, searches, commands and events
//
// Lock discipline: one mutex over `Inner`, held only for a copy or an update. The
// library never holds it while it locks the queue or emits, and it touches no
// files. The queue and the library are locked one after the other, never together.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/node.hpp"
#include "playlist/playlist.hpp"
#include "shell/app.hpp"
#include "util/guarded.hpp"

namespace quelp::ipc {
class Registry;
}

namespace quelp::library {

using Json = nlohmann::ordered_json;

inline constexpr const char* kTarget = "quelp_lib::library";
// A top-level list is at level 1; a list at this level takes no sub-lists.
inline constexpr std::size_t kDeepestLevel = 3;
// Names keep at most this many Unicode scalar values.
inline constexpr std::size_t kNameLimit = 60;

// One list as the pages see it: `songs` counts this list's entries alone.
struct NodeView {
  std::uint64_t id = 0;
  std::string name;
  std::size_t songs = 0;
  std::vector<NodeView> children;
  bool operator==(const NodeView&) const = default;
};

// The reply of every library command and the payload of "library:changed".
struct LibraryView {
  std::vector<NodeView> nodes;
  std::optional<std::uint64_t> active;
  bool operator==(const LibraryView&) const = default;
};

// {"id", "name", "songs", "children"} and {"nodes", "active"}, compact.
Json to_json(const NodeView& v);
Json to_json(const LibraryView& v);

// ---- searches over a tree, depth-first in pre-order ----
const Node* find(const std::vector<Node>& nodes, std::uint64_t id);
Node* find_mut(std::vector<Node>& nodes, std::uint64_t id);
// The level (top level 1) of the first list with `id`.
std::optional<std::size_t> depth_of(const std::vector<Node>& nodes, std::uint64_t id, std::size_t level = 1);
// The largest id in the tree; 0 for an empty tree.
std::uint64_t max_id(const std::vector<Node>& nodes);
// Removes the list with `id` and everything under it: the given level first, then
// each list's sub-lists in order. False when nothing was removed.
bool remove_from(std::vector<Node>& nodes, std::uint64_t id);
// The name rule: trimmed of Unicode white space, the first 60 scalar values;
// "Lista {id}" when nothing remains.
std::string clean(std::string_view name, std::uint64_t id);
// Every node as a `NodeView`.
std::vector<NodeView> views_of(const std::vector<Node>& nodes);

// While a list is active the queue holds its entries: the list's own `entries`
// stay empty (a long queue is not kept twice), `queue_size` counts them for the
// views, and the list takes a copy of the queue when another becomes active or
// none does. A save writes the queue in its place.
struct Inner {
  std::optional<std::uint64_t> active;  // names a list of the tree when set
  std::vector<Node> nodes;              // the top level
  std::uint64_t next_id = 0;            // the last id handed out
  std::size_t queue_size = 0;           // the active list's songs

  // An empty tree gets one list "default" (the next id), which becomes active and
  // so holds the queue.
  void ensure_default();
  // Makes `id` active (or none): the list left takes `queue`; answers the entries
  // of the list made active, which leave it for the queue.
  std::vector<playlist::Entry> switch_to(std::optional<std::uint64_t> id, std::vector<playlist::Entry> queue);
  LibraryView view() const;
};

class Library {
 public:
  Library() = default;

  // Each takes the lock for its own duration only. Any thread.
  // The empty view when the lock is poisoned.
  LibraryView view();
  // A copy of the tree (the active list without its entries, which the queue
  // holds); nothing when the lock is poisoned.
  std::optional<std::vector<Node>> nodes();
  // The active id; nothing when none is active or the lock is poisoned.
  std::optional<std::uint64_t> active();
  // The queue now holds `queue_size` entries (the active list's count).
  void sync(std::size_t queue_size);
  // No list is active afterwards; the list that was takes `queue`.
  void deactivate(std::vector<playlist::Entry> queue);
  // Start-up: the stored tree, the stored active id when it names a list (whose
  // stored entries give way to the queue of `queue_size`), and a list "default"
  // that holds the queue when the tree is empty.
  void restore(std::vector<Node> nodes, std::optional<std::uint64_t> active, std::size_t queue_size);

  Guarded<Inner>& guarded() { return inner_; }

 private:
  Guarded<Inner> inner_;
};

// "library:changed" with `view`; a failure is only logged. Any thread; call it
// without the library lock.
void broadcast(shell::App& app, const LibraryView& view);
// `broadcast` of a fresh `view()`.
void announce(shell::App& app);

// library_view, library_create, library_rename, library_remove, library_activate.
void register_commands(ipc::Registry& r);

}  // namespace quelp::library
