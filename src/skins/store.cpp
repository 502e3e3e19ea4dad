#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "skins/skins.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::skins {

const std::array<BuiltinSkin, 1> BUILTIN_SKINS = {{
    {"classic", "{\n  \"name\": \"Klasyczna\",\n  \"author\": \"Quelp\",\n  \"tokens\": {}\n}\n"},
}};

const std::array<const char*, 12> IMAGE_SLOTS = {
    "backdrop", "backdrop-main",  "screen",         "playlist",      "frame",          "thumb",
    "corner-top", "corner-bottom", "logo", "titlebar-left", "titlebar-right", "title-side",
};

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::string> string_field(const Json& obj, const char* key, const std::string& where) {
  auto v = json::as_string(obj.at(key));
  if (!v) return fail(v.error() + " for `" + where + key + "`");
  return *v;
}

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

std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    unsigned v = (unsigned char)bytes[i] << 16 | (rest == 2 ? (unsigned char)bytes[i + 1] << 8 : 0);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> read_file(const fs::path& p, std::uint64_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    in.read(buf, std::streamsize(std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size())));
    out.append(buf, std::size_t(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  return out;
}

}  // namespace

Json to_json(const SkinInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["author"] = info.author;
  j["builtin"] = info.builtin;
  return j;
}

Json to_json(const Skin& skin) {
  Json j = Json::object();
  j["id"] = skin.id;
  j["name"] = skin.name;
  j["tokens"] = Json::object();
  for (auto& [k, v] : skin.tokens) j["tokens"][k] = v;
  j["images"] = Json::object();
  for (auto& [k, v] : skin.images) j["images"][k] = v;
  if (skin.glass) {
    j["glass"] = Json::object();
    for (auto& [k, v] : *skin.glass) j["glass"][k] = v;
  } else {
    j["glass"] = nullptr;
  }
  return j;
}

std::optional<fs::path> user_dir(shell::App& app) {
  auto config = app.dirs().config;
  return user_dir_in(config.empty() ? std::nullopt : std::optional<fs::path>(config));
}

std::optional<fs::path> user_dir_in(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  fs::path dir = *config_dir / "skins";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  fs::path readme = dir / "README.txt";
  struct stat st;
  if (::lstat(readme.c_str(), &st) != 0) {
    std::ofstream out(readme, std::ios::binary | std::ios::trunc);
    out.write(README_TEXT.data(), std::streamsize(README_TEXT.size()));
  }
  return dir;
}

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
      auto i = string_map(*g, "images", "glass.");
      if (!i) return fail(i.error());
    }
    f.glass = std::move(glass);
  }
  return f;
}

std::optional<SkinFile> parse(std::string_view text) {
  auto f = parse_detailed(text);
  if (!f) {
    QLOG_WARN(kLog, "nie rozumiem pliku skórki: {}", f.error());
    return std::nullopt;
  }
  return std::move(*f);
}

TokenMap clean(const TokenMap& tokens) {
  TokenMap out;
  for (auto& [name, value] : tokens) {
    if (name.empty() || name.size() > 40) continue;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
      continue;
    if (value.size() > 600) continue;
    if (value.find_first_of(";{}<>\\@") != std::string::npos) continue;
    auto lower = ascii_lower(value);
    // Both make the web view fetch an address of the skin's choosing.
    if (lower.find("url(") != std::string::npos || lower.find("image-set(") != std::string::npos) continue;
    out.emplace(name, value);
  }
  return out;
}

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
  for (std::size_t i = 1; i < t.size(); ++i)
    if (hex(t[i]) < 0) return std::nullopt;
  auto pair = [&](std::size_t i) { return std::uint8_t(hex(t[i]) * 16 + hex(t[i + 1])); };
  return std::array<std::uint8_t, 4>{pair(1), pair(3), pair(5), t.size() == 9 ? pair(7) : std::uint8_t(255)};
}

WindowGlass window_glass(const GlassFile& g) {
  WindowGlass w;
  w.effects[0] = g.dark ? "hudWindow" : "popover";
  w.effects[1] = g.effect == "mica" ? (g.dark ? "micaDark" : "micaLight") : "blur";
  w.radius = glass_radius(g.tokens);
  if (g.tint) w.colour = glass_colour(*g.tint);
  return w;
}

std::vector<std::pair<SkinInfo, std::optional<fs::path>>> all(shell::App& app) {
  std::vector<std::pair<SkinInfo, std::optional<fs::path>>> out;
  for (auto& row : BUILTIN_SKINS)
    if (auto f = parse(row.text)) out.push_back({SkinInfo{std::string("builtin:") + row.name, f->name, f->author, true}, {}});
  auto dir = user_dir(app);
  if (!dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return out;
  std::vector<fs::path> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    auto name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    if (!fs::is_regular_file(p / "skin.json", e2)) continue;
    kept.push_back(p);
  }
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (auto& p : kept) {
    auto folder = p.filename().string();
    if (names::lossy_utf8(folder) != folder) continue;
    auto text = read_file(p / "skin.json", MAX_SKIN_JSON * 64);
    auto f = text ? parse(*text) : std::nullopt;
    if (!f) {
      QLOG_WARN(kLog, "pomijam skórkę {}: zły skin.json", p.string());
      continue;
    }
    out.push_back({SkinInfo{"disk:" + folder, f->name, f->author, false}, p});
  }
  return out;
}

std::optional<Skin> load(shell::App& app, std::string_view id) {
  auto list = all(app);
  auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.first.id == id; });
  if (it == list.end()) return std::nullopt;
  Skin skin;
  skin.id = it->first.id;
  skin.name = it->first.name;
  if (it->first.builtin) {
    if (id != kClassic) return std::nullopt;
    auto f = parse(BUILTIN_SKINS[0].text);
    if (!f) return std::nullopt;
    skin.tokens = clean(f->tokens);
    return skin;
  }
  const fs::path& folder = *it->second;
  auto text = read_file(folder / "skin.json", MAX_SKIN_JSON * 64);
  if (!text) return std::nullopt;
  auto f = parse(*text);
  if (!f) return std::nullopt;
  for (auto& [slot, file] : f->images) {
    if (std::find_if(IMAGE_SLOTS.begin(), IMAGE_SLOTS.end(), [&](const char* s) { return slot == s; }) ==
        IMAGE_SLOTS.end())
      continue;
    if (file.empty() || file.find_first_of("/\\") != std::string::npos || file.find("..") != std::string::npos)
      continue;
    auto type = media_type(file);
    if (!type) continue;
    fs::path p = folder / file;
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec) continue;
    if (size > MAX_SKIN_IMAGE) {
      QLOG_WARN(kLog, "obrazek skórki {} jest za duży", p.string());
      continue;
    }
    // Bounded: the file may have grown since its size was read.
    auto bytes = read_file(p, MAX_SKIN_IMAGE);
    if (!bytes) continue;
    if (bytes->size() > MAX_SKIN_IMAGE) {
      QLOG_WARN(kLog, "obrazek skórki {} jest za duży", p.string());
      continue;
    }
    skin.images[slot] = "data:" + *type + ";base64," + base64(*bytes);
  }
  skin.tokens = clean(f->tokens);
  if (f->glass) {
    skin.glass = clean(f->glass->tokens);
    skin.window_glass = window_glass(*f->glass);
  }
  return skin;
}

}  // namespace quelp::skins
