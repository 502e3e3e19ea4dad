// The catalogue's per-add-on file and the choice of a package. Pure.
#include "plugins/plugins.hpp"

namespace quelp::plugins {

// The first fault ends the parse, so a returned index holds an id and all three strings for each
// package. Only their types are judged here: install_with compares the id and checks the file name
// and digest.
std::expected<Index, std::string> parse_index(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("invalid type: " + json::kind_of(*doc) + ", expected struct Index");
  Index index;
  auto id = doc->find("id");
  if (id == doc->end()) return std::unexpected("missing field `id`");
  auto idv = json::as_string(*id);
  if (!idv) return std::unexpected(idv.error() + " for `id`");
  index.id = *idv;
  auto packages = doc->find("packages");
  if (packages == doc->end()) return std::unexpected("missing field `packages`");
  if (!packages->is_object())
    return std::unexpected("invalid type: " + json::kind_of(*packages) + ", expected a map for `packages`");
  for (auto& [platform, value] : packages->items()) {
    if (!value.is_object())
      return std::unexpected("invalid type: " + json::kind_of(value) + ", expected struct Package for `" + platform + "`");
    Package p;
    for (auto [key, out] : {std::pair{"file", &p.file}, {"sha256", &p.sha256}, {"signature", &p.signature}}) {
      auto it = value.find(key);
      if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "` in `" + platform + "`");
      auto v = json::as_string(*it);
      if (!v) return std::unexpected(v.error() + " for `" + key + "` in `" + platform + "`");
      *out = std::move(*v);
    }
    index.packages.emplace_back(platform, std::move(p));
  }
  return index;
}

// The outer loop runs over the keys, so an exact platform wins wherever it stands: with "any"
// listed first and "linux-x86_64" second, the second is returned. The pointer refers into `index`,
// which must outlive it.
const Package* choose(const Index& index) {
  for (std::string_view key : {kPlatform, std::string_view("any")})
    for (auto& [platform, package] : index.packages)
      if (platform == key) return &package;
  return nullptr;
}

bool valid_file_name(std::string_view file) {
  // The size test comes first because front() needs a non-empty text. ".zip" itself fails on its
  // leading dot, so the shortest accepted names look like "a.zip". Without '/', '?' or '%' the
  // name stays one segment when added to a URL.
  if (file.size() < 4 || file.front() == '.' || !file.ends_with(".zip")) return false;
  for (char c : file)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace quelp::plugins
