#include "quelp_shared/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace quelp::json {
namespace {

struct StrictError {
  std::string text;
};

template <class J>
std::expected<J, std::string> parse_with_checks(std::string_view text) {
  std::vector<std::unordered_set<std::string>> keys;
  auto callback = [&keys](int depth, nlohmann::detail::parse_event_t event, J& parsed) -> bool {
    using E = nlohmann::detail::parse_event_t;
    if (depth > kMaxDepth) throw StrictError{"nesting too deep"};
    switch (event) {
      case E::object_start:
        keys.emplace_back();
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        const auto& k = parsed.template get_ref<const std::string&>();
        if (keys.empty() || !keys.back().insert(k).second)
          throw StrictError{"duplicate key `" + k + "`"};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const StrictError& e) {
    return std::unexpected(e.text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

std::string quoted(const Json& v) { return dump(v); }

template <class T>
std::expected<T, std::string> as_integer(const Json& v, const char* name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected " + name);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected("invalid value: integer `" + std::to_string(s) + "`, expected " + name);
    return static_cast<T>(s);
  }
  return std::unexpected("invalid type: " + kind_of(v) + ", expected " + name);
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  return parse_with_checks<Json>(text);
}

std::expected<Ordered, std::string> parse_strict_ordered(std::string_view text) {
  return parse_with_checks<Ordered>(text);
}

std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const Ordered& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

double f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0.0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + quoted(v);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + dump(v) + "`";
    case Json::value_t::number_float: return "floating point `" + dump(v) + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<bool, std::string> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected("invalid type: " + kind_of(v) + ", expected a boolean");
}

std::expected<std::string, std::string> as_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected("invalid type: " + kind_of(v) + ", expected a string");
}

std::expected<std::uint8_t, std::string> as_u8(const Json& v) { return as_integer<std::uint8_t>(v, "u8"); }
std::expected<std::uint16_t, std::string> as_u16(const Json& v) { return as_integer<std::uint16_t>(v, "u16"); }
std::expected<std::uint32_t, std::string> as_u32(const Json& v) { return as_integer<std::uint32_t>(v, "u32"); }
std::expected<std::int32_t, std::string> as_i32(const Json& v) { return as_integer<std::int32_t>(v, "i32"); }
std::expected<std::uint64_t, std::string> as_u64(const Json& v) { return as_integer<std::uint64_t>(v, "u64"); }

std::expected<double, std::string> as_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected("invalid type: " + kind_of(v) + ", expected f64");
}

std::expected<float, std::string> as_f32(const Json& v) {
  if (!v.is_number()) return std::unexpected("invalid type: " + kind_of(v) + ", expected f32");
  double d = v.get<double>();
  // Beyond the float range the conversion is undefined: out of range, like a u8 of 300.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::unexpected("invalid value: " + kind_of(v) + ", expected f32");
  return static_cast<float>(d);
}

}  // namespace quelp::json
