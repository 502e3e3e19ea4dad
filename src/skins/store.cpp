/*
 * Lists the built-in and on-disk skins and builds one of them in full on request. `all` parses the
 * built-in texts first, then the `skin.json` of each usable folder in the user directory, and
 * gives ids with a `builtin:` or `disk:` prefix. `load` looks an id up in a fresh listing and
 * parses that skin again for its tokens, images and glass. No listing is kept between calls, so a
 * changed folder shows at the next call.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "skins/skins.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"

namespace quelp::skins {

namespace {

// Three bytes become four characters, and a rest of one or two bytes is padded with `=`. The
// single byte "M" (0x4D) gives v = 0x4D0000, then indices 19 and 16, so "TQ==".
std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where `char` is signed: a byte of 0x80 or more would otherwise sign-extend
    // and push the index outside `abc`.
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
  // An empty config path has to become nullopt here, or `user_dir_in` would create a relative
  // `skins` folder in the working directory.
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
  // `lstat` does not follow links, so even a dangling link counts as present and is not written
  // through. An existing README is left as it is.
  if (::lstat(readme.c_str(), &st) != 0) {
    std::ofstream out(readme, std::ios::binary | std::ios::trunc);
    const std::string& text = readme_text();
    out.write(text.data(), std::streamsize(text.size()));
  }
  return dir;
}

std::optional<SkinFile> parse(std::string_view text) {
  auto f = parse_detailed(text);
  if (!f) {
    QLOG_WARN(kLog, "nie rozumiem pliku skórki: {}", f.error());
    return std::nullopt;
  }
  return std::move(*f);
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
  // Directory iteration has no fixed order, so the folders are sorted by the bytes of their paths
  // to keep the listing stable.
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (auto& p : kept) {
    auto folder = p.filename().string();
    // The folder name becomes part of the id, so a name that the UTF-8 conversion would change is
    // skipped: its id would no longer match the folder.
    if (names::lossy_utf8(folder) != folder) continue;
    auto text = files::read_small_file(p / "skin.json", MAX_SKIN_JSON * 64);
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
    // Of the built-in skins only `kClassic` loads here, and its text is taken from row 0, so that
    // row has to stay first in `BUILTIN_SKINS`.
    if (id != kClassic) return std::nullopt;
    auto f = parse(BUILTIN_SKINS[0].text);
    if (!f) return std::nullopt;
    skin.tokens = clean(f->tokens);
    return skin;
  }
  // `all` gives a path to every skin that is not built in, so the optional holds a value past the
  // branch above.
  const fs::path& folder = *it->second;
  auto text = files::read_small_file(folder / "skin.json", MAX_SKIN_JSON * 64);
  if (!text) return std::nullopt;
  auto f = parse(*text);
  if (!f) return std::nullopt;
  for (auto& [slot, file] : f->images) {
    if (std::find_if(IMAGE_SLOTS.begin(), IMAGE_SLOTS.end(), [&](const char* s) { return slot == s; }) ==
        IMAGE_SLOTS.end())
      continue;
    // Only a plain file name is accepted. An absolute path would replace `folder` in the join
    // below, and `..` could climb out of it. A harmless name such as `a..b.png` is refused too.
    if (file.empty() || file.find_first_of("/\\") != std::string::npos || file.find("..") != std::string::npos)
      continue;
    auto type = media_type(file);
    if (!type) continue;
    fs::path p = folder / file;
    std::error_code ec;
    // An image that is missing, too large or unreadable costs the skin that slot only; the
    // remaining slots still load.
    auto size = fs::file_size(p, ec);
    if (ec) continue;
    if (size > MAX_SKIN_IMAGE) {
      QLOG_WARN(kLog, "obrazek skórki {} jest za duży", p.string());
      continue;
    }
    // Bounded: the file may have grown since its size was read.
    auto bytes = files::read_small_file(p, MAX_SKIN_IMAGE);
    if (!bytes) continue;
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
