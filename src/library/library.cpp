/*
 * Keeps the tree of lists and the rule that the active list's entries live in the queue. The free
 * functions search and edit a plain tree; Inner applies the active-list rule on top of them, and
 * Library wraps Inner in a lock. Views are built as copies under that lock and then turned into
 * JSON or emitted after it is released. Restoring makes ids unique first, because every search
 * stops at the first match.
 */
#include "library/library.hpp"

#include <unordered_set>

#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::library {

Json to_json(const NodeView& v) {
  Json children = Json::array();
  for (const auto& c : v.children) children.push_back(to_json(c));
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["songs"] = v.songs;
  j["children"] = std::move(children);
  return j;
}

Json to_json(const LibraryView& v) {
  Json nodes = Json::array();
  for (const auto& n : v.nodes) nodes.push_back(to_json(n));
  Json j = Json::object();
  j["nodes"] = std::move(nodes);
  // None active is written as null, so the key is present either way.
  j["active"] = v.active ? Json(*v.active) : Json();
  return j;
}

// ---- searches ----

const Node* find(const std::vector<Node>& nodes, std::uint64_t id) {
  for (const auto& n : nodes) {
    if (n.id == id) return &n;
    if (const Node* below = find(n.children, id)) return below;
  }
  return nullptr;
}

Node* find_mut(std::vector<Node>& nodes, std::uint64_t id) {
  // The cast is sound because the tree came in as non-const.
  return const_cast<Node*>(find(static_cast<const std::vector<Node>&>(nodes), id));
}

// Each step down adds one to level, so a list inside a top-level list answers 2. library_create
// compares this with kDeepestLevel before it adds a child.
std::optional<std::size_t> depth_of(const std::vector<Node>& nodes, std::uint64_t id, std::size_t level) {
  for (const auto& n : nodes) {
    if (n.id == id) return level;
    if (auto below = depth_of(n.children, id, level + 1)) return below;
  }
  return std::nullopt;
}

std::uint64_t max_id(const std::vector<Node>& nodes) {
  std::uint64_t best = 0;
  for (const auto& n : nodes) best = std::max({best, n.id, max_id(n.children)});
  return best;
}

bool remove_from(std::vector<Node>& nodes, std::uint64_t id) {
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (it->id == id) {
      // Erasing invalidates the iterator, hence the immediate return.
      nodes.erase(it);
      return true;
    }
  }
  for (auto& n : nodes)
    if (remove_from(n.children, id)) return true;
  return false;
}

std::string clean(std::string_view name, std::uint64_t id) {
  std::string_view trimmed = names::trim(name);
  if (trimmed.empty()) return "Lista " + std::to_string(id);
  // Count scalar values by their lead bytes; the text is valid UTF-8 (it came
  // through the JSON reader).
  std::size_t count = 0, end = 0;
  for (; end < trimmed.size(); ++end) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // lead byte of the 61st character, so the 60th is kept whole: 61 two-byte letters are cut at
    // byte 120.
    if ((static_cast<unsigned char>(trimmed[end]) & 0xC0) != 0x80) {
      if (count == kNameLimit) break;
      ++count;
    }
  }
  return std::string(trimmed.substr(0, end));
}

std::vector<NodeView> views_of(const std::vector<Node>& nodes) {
  std::vector<NodeView> out;
  out.reserve(nodes.size());
  // The active list shows 0 songs here, as its entries are in the queue; Inner::view puts in the
  // real count.
  for (const auto& n : nodes) out.push_back(NodeView{n.id, n.name, n.entries.size(), views_of(n.children)});
  return out;
}

// ---- Inner ----

void Inner::ensure_default() {
  // Leaves queue_size alone, so the new list takes over whatever the queue is said to hold.
  if (!nodes.empty()) return;
  ++next_id;
  nodes.push_back(Node{next_id, "default", {}, {}});
  active = next_id;
}

// With list 1 active, a queue of 5 and 3 entries in list 2, switching to 2 stores the 5 in list 1,
// empties list 2, sets queue_size to 3 and returns the 3. An id not in the tree still stores the
// queue, but leaves no list active and returns nothing to play.
std::vector<playlist::Entry> Inner::switch_to(std::optional<std::uint64_t> id, std::vector<playlist::Entry> queue) {
  if (active == id && id) {  // the list holds the queue already
    queue_size = queue.size();
    return queue;
  }
  if (active)
    if (Node* left = find_mut(nodes, *active)) left->entries = std::move(queue);
  active.reset();
  std::vector<playlist::Entry> out;
  if (id)
    if (Node* list = find_mut(nodes, *id)) {
      out = std::move(list->entries);
      // A vector that was moved from by assignment has unspecified contents, so it is emptied
      // explicitly.
      list->entries.clear();
      active = id;
    }
  queue_size = out.size();
  return out;
}

LibraryView Inner::view() const {
  LibraryView v{views_of(nodes), active};
  if (!active) return v;
  // The lambda takes itself as a parameter because it cannot name itself while it is being
  // defined.
  auto walk = [&](auto& self, std::vector<NodeView>& level) -> bool {
    for (auto& n : level) {
      if (n.id == *active) {
        n.songs = queue_size;
        return true;
      }
      if (self(self, n.children)) return true;
    }
    return false;
  };
  walk(walk, v.nodes);
  return v;
}

// ---- Library ----

LibraryView Library::view() {
  auto l = inner_.lock();
  if (!l) return {};
  return l->view();
}

std::optional<std::vector<Node>> Library::nodes() {
  auto l = inner_.lock();
  if (!l) return std::nullopt;
  return l->nodes;
}

std::optional<std::uint64_t> Library::active() {
  auto l = inner_.lock();
  if (!l) return std::nullopt;
  return l->active;
}

void Library::sync(std::size_t queue_size) {
  auto l = inner_.lock();
  if (!l) return;
  l->queue_size = queue_size;
}

void Library::deactivate(std::vector<playlist::Entry> queue) {
  auto l = inner_.lock();
  if (!l) return;
  // The answer is dropped because without a new list it is empty. If no list was active, the queue
  // passed in is discarded.
  l->switch_to(std::nullopt, std::move(queue));
}

namespace {

// Gives every list whose id is 0 or was already taken (in pre-order, so the one a
// search finds keeps its id) a new one after the largest, with a warning: a
// command could never reach such a list. The active id follows the list the
// search would have found before. Answers the largest id afterwards.
std::uint64_t renumber_clashes(std::vector<Node>& nodes, std::optional<std::uint64_t>& active) {
  // New ids start above the largest in the whole tree, so they cannot clash with a list not yet
  // visited. Ids 3, 0, 3 become 3, 4, 5, and 5 is returned.
  std::uint64_t last = max_id(nodes);
  std::unordered_set<std::uint64_t> taken;
  bool active_moved = false;
  auto walk = [&](auto& self, std::vector<Node>& level) -> void {
    for (auto& n : level) {
      if (n.id == 0 || !taken.insert(n.id).second) {
        const std::uint64_t old = n.id;
        n.id = ++last;
        taken.insert(n.id);
        if (old == 0)
          QLOG_WARN(kTarget, "lista z numerem 0 dostaje numer {}", n.id);
        else
          QLOG_WARN(kTarget, "numer listy {} się powtarza: następna lista z nim dostaje numer {}", old, n.id);
        // Only a list with id 0 can have been the one the active id named.
        if (old == 0 && active == std::optional<std::uint64_t>(0) && !active_moved) {
          active = n.id;
          active_moved = true;
        }
      }
      self(self, n.children);
    }
  };
  walk(walk, nodes);
  return last;
}

}  // namespace

void Library::restore(std::vector<Node> nodes, std::optional<std::uint64_t> active, std::size_t queue_size) {
  auto l = inner_.lock();
  if (!l) return;
  // Must come before the lookup of the active id, which it may change. The returned maximum
  // becomes next_id, so later lists get fresh numbers.
  l->next_id = renumber_clashes(nodes, active);
  l->active.reset();
  if (active)
    if (Node* list = find_mut(nodes, *active)) {
      // The queue is restored from its own key; what the file kept here is the same.
      std::vector<playlist::Entry>().swap(list->entries);
      l->active = active;
    }
  l->nodes = std::move(nodes);
  l->queue_size = queue_size;
  // Comes last because it needs the final tree and next_id; before that, an empty tree would get
  // an id that ignores them.
  l->ensure_default();
}

// ---- events ----

void broadcast(shell::App& app, const LibraryView& view) {
  // A failed emit must not stop the caller: the commands still have to schedule the save and
  // answer.
  try {
    app.emit("library:changed", to_json(view));
  } catch (const std::exception& e) {
    QLOG_WARN(kTarget, "nie mogę rozgłosić zmiany zbioru list: {}", std::string(e.what()));
  }
}

void announce(shell::App& app) {
  if (auto* library = app.try_state<Library>()) broadcast(app, library->view());
}

}  // namespace quelp::library
