/*
 * Builds a library node, with its entries and nested children, from one parsed JSON object. The
 * child lists are read by the same function calling itself, and the first bad value ends the whole
 * read. Each level passes the error through playlist::within with its own key and index on the way
 * up.
 */
#include "library/node.hpp"

#include "quelp_shared/json.hpp"

namespace quelp::library {
namespace {

std::string not_a_sequence(const nlohmann::ordered_json& v) {
  return "invalid type: " + json::kind_of(v) + ", expected a sequence";
}

std::string at_index(std::size_t i, const std::string& error) {
  return playlist::within("[" + std::to_string(i) + "]", error);
}

}  // namespace

Result<Node> node_from_json(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return fail("invalid type: " + json::kind_of(v) + ", expected struct Node");
  Node n;
  // Flags are needed because Node's defaults, 0 and an empty name, look the same as values that
  // were read.
  bool has_id = false, has_name = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "id") {
      auto r = json::as_u64(it.value());
      if (!r) return fail(playlist::within("id", r.error()));
      n.id = *r;
      has_id = true;
    } else if (key == "name") {
      auto r = json::as_string(it.value());
      if (!r) return fail(playlist::within("name", r.error()));
      n.name = std::move(*r);
      has_name = true;
    } else if (key == "entries") {
      // An explicit null is refused here as well; just an absent key leaves the list empty.
      if (!it.value().is_array())
        return fail(playlist::within("entries", not_a_sequence(it.value())));
      n.entries.reserve(it.value().size());
      std::size_t i = 0;
      for (const auto& item : it.value()) {
        auto e = playlist::entry_from_json(item);
        if (!e) return fail(playlist::within("entries", at_index(i, e.error())));
        n.entries.push_back(std::move(*e));
        ++i;
      }
    } else if (key == "children") {
      if (!it.value().is_array())
        return fail(playlist::within("children", not_a_sequence(it.value())));
      std::size_t i = 0;
      for (const auto& item : it.value()) {
        auto child = node_from_json(item);
        if (!child) return fail(playlist::within("children", at_index(i, child.error())));
        n.children.push_back(std::move(*child));
        ++i;
      }
    }
  }
  // Checked after the loop, since keys may come in any order.
  if (!has_id) return fail("missing field `id`");
  if (!has_name) return fail("missing field `name`");
  return n;
}

}  // namespace quelp::library
