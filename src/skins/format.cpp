// The skin.json format and the rules every token and image name passes. Pure;
// any thread (also built alone into the fuzz target).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "skins/skins.hpp"

namespace quelp::skins {

// Turns the text of a skin.json into a SkinFile and holds the filters that its tokens, image names
// and glass values go through. Parsing checks types only: a token of the right type is kept as
// written, and clean() is the separate step that drops names and values a page must not get.
// window_glass() starts from a parsed GlassFile and derives the shell's settings from it through
// glass_radius() and glass_colour(). Parsing reports the first problem as an error, while the
// later steps drop or default a bad value. Nothing here keeps state between calls.
const std::array<BuiltinSkin, 1> BUILTIN_SKINS = {{
    {"classic", "{\n  \"name\": \"Klasyczna\",\n  \"author\": \"Quelp\",\n  \"tokens\": {}\n}\n"},
}};

// The extent is part of the type and is repeated in the header's extern declaration, so adding a
// slot means changing both. An extent larger than the list would leave null pointers at the end.
const std::array<const char*, 12> IMAGE_SLOTS = {
    "backdrop", "backdrop-main",  "screen",         "playlist",      "frame",          "thumb",
    "corner-top", "corner-bottom", "logo", "titlebar-left", "titlebar-right", "title-side",
};

namespace {

// Changes A to Z only, whatever the locale. Bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The result is a view into the caller's text and lives only as long as that text does.
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Callers check contains() first, so an absent optional field never gets here. `where` is the path
// prefix for the message: "glass." and "tint" are reported as `glass.tint`.
Result<std::string> string_field(const Json& obj, const char* key, const std::string& where) {
  auto v = json::as_string(obj.at(key));
  if (!v) return fail(v.error() + " for `" + where + key + "`");
  return *v;
}

// One value of the wrong type fails the whole map, and the message names the full path, such as
// `glass.tokens.window-fill`.
Result<TokenMap> string_map(const Json& obj, const char* key, const std::string& where) {
  const Json& v = obj.at(key);
  if (!v.is_object()) return fail("invalid type: " + json::kind_of(v) + ", expected a map for `" + where + key + "`");
  TokenMap out;
  for (auto& [k, val] : v.items()) {
    auto s = json::as_string(val);
    if (!s) return fail(s.error() + " for `" + where + key + "." + k + "`");
    out[k] = std::move(*s);
  }
  return out;
}

}  // namespace

// Only `name` is required. Other known fields may be absent, but one that is present with the
// wrong type rejects the whole file; unknown keys are ignored.
Result<SkinFile> parse_detailed(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: " + json::kind_of(*doc) + ", expected struct SkinFile");
  SkinFile f;
  if (!doc->contains("name")) return fail("missing field `name`");
  auto name = string_field(*doc, "name", "");
  if (!name) return fail(name.error());
  f.name = std::move(*name);
  if (doc->contains("author")) {
    auto a = string_field(*doc, "author", "");
    if (!a) return fail(a.error());
    f.author = std::move(*a);
  }
  if (doc->contains("tokens")) {
    auto t = string_map(*doc, "tokens", "");
    if (!t) return fail(t.error());
    f.tokens = std::move(*t);
  }
  if (doc->contains("images")) {
    auto i = string_map(*doc, "images", "");
    if (!i) return fail(i.error());
    f.images = std::move(*i);
  }
  // A null `glass` counts as absent. An empty object does not: it gives a glass block with the
  // defaults, so `dark` is true.
  if (auto g = doc->find("glass"); g != doc->end() && !g->is_null()) {
    if (!g->is_object()) return fail("invalid type: " + json::kind_of(*g) + ", expected struct GlassFile for `glass`");
    GlassFile glass;
    for (auto [key, out] : {std::pair{"effect", &glass.effect}, {"tint", &glass.tint}}) {
      if (!g->contains(key)) continue;
      auto s = string_field(*g, key, "glass.");
      if (!s) return fail(s.error());
      *out = std::move(*s);
    }
    if (g->contains("dark")) {
      auto d = json::as_bool(g->at("dark"));
      if (!d) return fail(d.error() + " for `glass.dark`");
      glass.dark = *d;
    }
    if (g->contains("tokens")) {
      auto t = string_map(*g, "tokens", "glass.");
      if (!t) return fail(t.error());
      glass.tokens = std::move(*t);
    }
    if (g->contains("images")) {
      // Checked for its type only. GlassFile has no place for images, so the map is dropped.
      auto i = string_map(*g, "images", "glass.");
      if (!i) return fail(i.error());
    }
    f.glass = std::move(glass);
  }
  return f;
}

TokenMap clean(const TokenMap& tokens) {
  TokenMap out;
  for (auto& [name, value] : tokens) {
    // The limits are inclusive: a name of 40 bytes stays, one of 41 goes.
    if (name.empty() || name.size() > 40) continue;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
      continue;
    if (value.size() > 600) continue;
    // Semicolons and braces could end the CSS declaration the value lands in. The backslash starts
    // a CSS escape, so `u\72l(` would otherwise get past the search for `url(` below.
    if (value.find_first_of(";{}<>\\@") != std::string::npos) continue;
    // CSS function names ignore case, so the search runs on a lowered copy; the value is stored as
    // written.
    auto lower = ascii_lower(value);
    // Both make the web view fetch an address of the skin's choosing.
    if (lower.find("url(") != std::string::npos || lower.find("image-set(") != std::string::npos) continue;
    out.emplace(name, value);
  }
  return out;
}

// Only the text after the last dot counts, in any case: "a.b.PNG" gives image/png. The file's
// bytes are not looked at.
std::optional<std::string> media_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = ascii_lower(file_name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return std::nullopt;
}

bool is_image(std::string_view file_name) { return media_type(file_name).has_value(); }

// Returns 0 for a missing, malformed, negative or non-finite value. "12px" and " 12 px " both give
// 12.
double glass_radius(const TokenMap& raw) {
  auto it = raw.find("window-radius");
  if (it == raw.end()) return 0;
  auto t = trim_ascii(it->second);
  if (t.size() < 2 || !t.ends_with("px")) return 0;
  std::string rest(trim_ascii(t.substr(0, t.size() - 2)));
  if (rest.empty()) return 0;
  // A float as Rust-style parsers read it: no hex, no leading '+' games beyond one sign.
  if (rest.find_first_not_of("0123456789.eE+-") != std::string::npos) return 0;
  char* end = nullptr;
  double v = std::strtod(rest.c_str(), &end);
  // strtod stops at the first character it can't use, so "1-2" is caught by the end check. "1e999"
  // overflows to infinity and is caught by isfinite.
  if (end != rest.c_str() + rest.size() || !std::isfinite(v) || v < 0) return 0;
  return v;
}

std::optional<std::array<std::uint8_t, 4>> glass_colour(std::string_view tint) {
  auto t = trim_ascii(tint);
  if ((t.size() != 7 && t.size() != 9) || t[0] != '#') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Every digit is checked before pair() runs, because the -1 from hex() would otherwise enter its
  // arithmetic.
  for (std::size_t i = 1; i < t.size(); ++i)
    if (hex(t[i]) < 0) return std::nullopt;
  auto pair = [&](std::size_t i) { return std::uint8_t(hex(t[i]) * 16 + hex(t[i + 1])); };
  // "#10203080" gives 16, 32, 48, 128. The six-digit form has no alpha, so it becomes opaque with
  // 255.
  return std::array<std::uint8_t, 4>{pair(1), pair(3), pair(5), t.size() == 9 ? pair(7) : std::uint8_t(255)};
}

WindowGlass window_glass(const GlassFile& g) {
  WindowGlass w;
  w.effects[0] = g.dark ? "hudWindow" : "popover";
  // The comparison is exact, so "Mica" or a missing effect gives "blur".
  w.effects[1] = g.effect == "mica" ? (g.dark ? "micaDark" : "micaLight") : "blur";
  w.radius = glass_radius(g.tokens);
  if (g.tint) w.colour = glass_colour(*g.tint);
  return w;
}

}  // namespace quelp::skins
