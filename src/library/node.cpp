#include "library/node.hpp"

#include "quelp_shared/json.hpp"

namespace quelp::library {

Result<Node> node_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return fail("invalid type: " + json::kind_of(v) + ", expected struct Node");
  Node n;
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
      if (!it.value().is_array()) return fail(playlist::within("entries", "invalid type: " + json::kind_of(it.value()) + ", expected a sequence"));
      n.entries.reserve(it.value().size());
      std::size_t i = 0;
      for (const auto& item : it.value()) {
        auto e = playlist::entry_from_json(item);
        if (!e) return fail(playlist::within("entries", playlist::within("[" + std::to_string(i) + "]", e.error())));
        n.entries.push_back(std::move(*e));
        ++i;
      }
    } else if (key == "children") {
      if (!it.value().is_array()) return fail(playlist::within("children", "invalid type: " + json::kind_of(it.value()) + ", expected a sequence"));
      std::size_t i = 0;
      for (const auto& item : it.value()) {
        auto child = node_from_json(item);
        if (!child) return fail(playlist::within("children", playlist::within("[" + std::to_string(i) + "]", child.error())));
        n.children.push_back(std::move(*child));
        ++i;
      }
    }
  }
  if (!has_id) return fail("missing field `id`");
  if (!has_name) return fail("missing field `name`");
  return n;
}

nlohmann::ordered_json to_ordered(const Node& node) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = node.id;
  j["name"] = node.name;
  auto entries = nlohmann::ordered_json::array();
  for (const auto& e : node.entries) entries.push_back(playlist::to_ordered(e));
  j["entries"] = std::move(entries);
  auto children = nlohmann::ordered_json::array();
  for (const auto& c : node.children) children.push_back(to_ordered(c));
  j["children"] = std::move(children);
  return j;
}

}  // namespace quelp::library
