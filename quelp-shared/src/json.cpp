/*
 * Turns JSON text into a document while refusing what the library would let pass, and converts
 * single values with a range check. parse_strict feeds the text to a Builder, which receives one
 * event per token and keeps a stack of open containers; an event that returns false ends the
 * parse, and its reason becomes the error. The as_ functions work on any finished value and share
 * kind_of for their messages. Writing goes through the two dump functions, which replace bad UTF-8
 * instead of throwing.
 */
#include "quelp_shared/json.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>
#include <limits>
#include <unordered_set>
#include <vector>

namespace quelp::json {
namespace {

std::string quoted(const Json& v) { return dump(v); }

// The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
// are handled. A floating point value is refused even when it is whole, such as 3.0. For T = u8,
// 255 passes and 300 is an invalid value.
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
    // For an unsigned T the minimum is 0, so the first test refuses every negative number. The
    // upper bound is compared as unsigned because the maximum of u64 does not fit int64; the s > 0
    // guard keeps negative values out of that comparison, where they would look huge.
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected("invalid value: integer `" + std::to_string(s) + "`, expected " + name);
    return static_cast<T>(s);
  }
  return std::unexpected("invalid type: " + kind_of(v) + ", expected " + name);
}

// Builds the document from parser events, in one pass. (nlohmann's callback parser
// rescans a parent at every closing brace, which makes long lists quadratic.)
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(KeyFilter keep) : keep_(keep) {}
  Json root;
  std::string error;

  bool null() override { return value(Json()); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t&) override { return stop("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // The duplicate test comes before the filter, so a repeated key is an error even if its value is
  // not kept or it lies inside a skipped value. With a filter that refuses "a", {"a":[1],"b":2}
  // sets skip_next_ at "a", the array opens with a null node, the 1 is dropped, and "b" is stored
  // as usual.
  bool key(string_t& k) override {
    auto& level = levels_.back();
    if (!level.keys.insert(k).second) return stop("duplicate key `" + k + "`");
    if (level.node && keep_ && !keep_(k)) skip_next_ = true;
    level.key = std::move(k);
    return true;
  }

  // Cuts the library's "[json.exception...] " tag off the front, leaving the position and cause.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return stop(std::string(what));
  }

 private:
  // One open container. `node` points into its parent's storage and stays valid because a parent
  // gets no new element until this level is closed; appending to it earlier could move the element
  // and leave the pointer dangling.
  struct Level {
    Json* node;  // null inside a skipped value
    std::string key;
    std::unordered_set<std::string> keys;
  };

  // Keeps the first reason only and returns false, which tells the parser to stop.
  bool stop(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Where a new value goes; null when it is skipped.
  Json* place(Json v) {
    if (levels_.empty()) {
      root = std::move(v);
      return &root;
    }
    // The flag covers just the one value after the key. If that value is a container, its null
    // node in `levels_` makes everything inside it be dropped too.
    if (skip_next_) {
      skip_next_ = false;
      return nullptr;
    }
    auto& level = levels_.back();
    if (!level.node) return nullptr;
    if (level.node->is_array()) {
      level.node->push_back(std::move(v));
      return &level.node->back();
    }
    // Keys are unique (checked above), so appending keeps insertion order cheaply.
    level.node->get_ref<Json::object_t&>().emplace_back(std::move(level.key), std::move(v));
    return &level.node->get_ref<Json::object_t&>().back().second;
  }

  bool value(Json v) {
    place(std::move(v));
    return true;
  }

  bool open(Json container) {
    // 256 open containers are allowed and the 257th is refused. Skipped containers count as well,
    // since they also get a level.
    if (levels_.size() >= static_cast<std::size_t>(kMaxDepth)) return stop("nesting too deep");
    // place runs before the push, while levels_.back() is still the parent that receives the new
    // container.
    levels_.push_back(Level{place(std::move(container)), {}, {}});
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  KeyFilter keep_;
  bool skip_next_ = false;
  std::vector<Level> levels_;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) { return parse_strict(text, nullptr); }

std::expected<Json, std::string> parse_strict(std::string_view text, KeyFilter keep) {
  Builder builder(keep);
  bool ok = false;
  try {
    // Syntax errors do not throw here: they reach Builder::parse_error and make the call return
    // false. The handlers below catch what is thrown while the document is being built.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("unreadable JSON") : builder.error);
  return std::move(builder.root);
}

std::string dump(const Json& value, int indent) {
  // Without the replace handler, dump would throw on a string that is not valid UTF-8.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dump_ascii(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }


double f32(float value) {
  // Infinities and NaN have no decimal form to go through and are only widened.
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0.0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

// Strings and numbers are shown with their value, arrays and objects by kind alone. Strings go
// through dump, so quotes and control characters inside them appear escaped.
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

// Nothing is coerced: the number 1 or the string "true" is an error.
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

// Integers are accepted too; those beyond 2^53 may be rounded to the nearest double.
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
  // A double within range may still lose digits here. 3.4e38 gets this far, 1e39 does not.
  return static_cast<float>(d);
}

}  // namespace quelp::json
