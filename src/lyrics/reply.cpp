#include "lyrics/reply.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace quelp::lyrics {
namespace {

using Json = nlohmann::json;

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

Result<LrclibResponse> read_reply(std::string_view body) {
  std::set<std::string, std::less<>> seen;
  std::string duplicate;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!seen.insert(k).second) duplicate = k;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(body.begin(), body.end(), callback);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("invalid type: " + kind_of(j) + ", expected struct LrclibResponse");
  if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "` in struct LrclibResponse");
  LrclibResponse r;
  auto inst = j.find("instrumental");
  if (inst == j.end()) return fail("missing field `instrumental` in struct LrclibResponse");
  if (!inst->is_boolean()) return fail("invalid type: " + kind_of(*inst) + ", expected a boolean (instrumental)");
  r.instrumental = inst->get<bool>();
  auto text = [&](const char* key, std::optional<std::string>& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail("invalid type: " + kind_of(*it) + ", expected a string (" + key + ")");
    out = it->get<std::string>();
    return {};
  };
  if (auto s = text("plainLyrics", r.plain); !s) return fail(s.error());
  if (auto s = text("syncedLyrics", r.synced); !s) return fail(s.error());
  return r;
}

}  // namespace quelp::lyrics
