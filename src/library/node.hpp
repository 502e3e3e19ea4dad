// One named list of the library tree, in the form stored in state.json. The
// library itself (the active list, its commands and events) builds on this record.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "playlist/playlist.hpp"
#include "util/result.hpp"

namespace quelp::library {

struct Node {
  std::uint64_t id = 0;  // unique in the tree, never 0
  std::string name;
  std::vector<playlist::Entry> entries;
  std::vector<Node> children;
  bool operator==(const Node&) const = default;
};

// "id" and "name" required, "entries" and "children" empty when absent, other keys
// ignored. The error names the field that failed.
Result<Node> node_from_json(const nlohmann::ordered_json& v);

}  // namespace quelp::library
