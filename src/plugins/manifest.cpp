// plugin.json on the strict JSON reader. Pure: no files, no application.
#include "plugins/plugins.hpp"

namespace quelp::plugins {
namespace {

// The fallback stands in only for an absent key. A key that is present must pass as_string even
// when it is optional.
Result<std::string> field_string(const Json& obj, const char* key, bool required, std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fail(std::string("missing field `") + key + "`");
    return fallback;
  }
  auto v = json::as_string(*it);
  if (!v) return fail(v.error() + " for `" + key + "`");
  return *v;
}

}  // namespace

// Only the shape is judged here; whether the id, api and platform fit is decided by check.
Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: " + json::kind_of(*doc) + ", expected struct Manifest");
  Manifest m;
  for (auto [key, out] : {std::pair{"id", &m.id}, {"name", &m.name}, {"version", &m.version}}) {
    auto v = field_string(*doc, key, true);
    if (!v) return fail(v.error());
    *out = std::move(*v);
  }
  auto api = doc->find("api");
  if (api == doc->end()) return fail("missing field `api`");
  auto a = json::as_u32(*api);
  if (!a) return fail(a.error() + " for `api`");
  m.api = *a;
  auto platform = field_string(*doc, "platform", true);
  if (!platform) return fail(platform.error());
  m.platform = std::move(*platform);
  // An absent key keeps the default, Kind::Program. A value that is not a string equals neither
  // name and ends in the error branch.
  if (auto k = doc->find("kind"); k != doc->end()) {
    if (*k == "program") m.kind = Kind::Program;
    else if (*k == "visuals") m.kind = Kind::Visuals;
    else return fail("unknown variant " + json::dump(*k) + ", expected `program` or `visuals` for `kind`");
  }
  // Optional because a visual pack needs none. For a program add-on the empty fallback is refused
  // later by plain_executable.
  auto exe = field_string(*doc, "executable", false);
  if (!exe) return fail(exe.error());
  m.executable = std::move(*exe);
  return m;
}

}  // namespace quelp::plugins
