// Strict JSON reading and lossless writing shared by the player and its add-ons.
//
// nlohmann/json accepts duplicate keys silently and wraps out-of-range integers;
// everything that reads files or messages from outside goes through `parse_strict`
// and the range-checked getters below instead.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelp::json {

// Objects keep their keys in insertion order: records go out with the keys in
// the order they are written, and files are read back as they stand.
using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused: no legitimate file of ours comes close.
inline constexpr int kMaxDepth = 256;

// Parses `text`, refusing duplicate keys at any depth, nesting past kMaxDepth and
// trailing garbage. The error is a short English detail (parse position and cause).
std::expected<Json, std::string> parse_strict(std::string_view text);

// The same, keeping only the object members whose key `keep` accepts (at any depth);
// the values of the others are checked but never stored, so a huge unknown value
// costs no memory.
using KeyFilter = bool (*)(std::string_view key);
std::expected<Json, std::string> parse_strict(std::string_view text, KeyFilter keep);

// Serialises without ever throwing: invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump(const Json& value, int indent = -1);
// The same on one line with every character past ASCII escaped: a web view then
// carries the text as one byte a character instead of converting it to UTF-16.
std::string dump_ascii(const Json& value);

// The double that prints as the shortest decimal form of `value` (0.7f -> 0.7,
// not 0.699999988079071). Every f32 that goes into JSON passes through this, so
// files, answers and events carry the value the user set.
double f32(float value);

// Range-checked conversions. The error is the detail text used by the dispatcher
// ("invalid type: ..., expected ..." style).
std::expected<bool, std::string> as_bool(const Json& v);
std::expected<std::string, std::string> as_string(const Json& v);
std::expected<std::uint8_t, std::string> as_u8(const Json& v);
std::expected<std::uint16_t, std::string> as_u16(const Json& v);
std::expected<std::uint32_t, std::string> as_u32(const Json& v);
std::expected<std::int32_t, std::string> as_i32(const Json& v);
std::expected<std::uint64_t, std::string> as_u64(const Json& v);
std::expected<float, std::string> as_f32(const Json& v);
std::expected<double, std::string> as_f64(const Json& v);

// A short description of a JSON value's kind for error texts ("a string", "null", ...).
std::string kind_of(const Json& v);

}  // namespace quelp::json
