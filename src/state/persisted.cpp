#include "state/persisted.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "quelp_shared/json.hpp"
#include "state/settings.hpp"
#include "util/log.hpp"

namespace quelp::state {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using playlist::within;

// ---- reading ----

// Every key any record of the file knows. Others are dropped while parsing, so a
// huge unknown value costs no memory.
const std::unordered_set<std::string_view>& known_keys() {
  static const std::unordered_set<std::string_view> keys = {
      "entries", "current", "volume", "balance", "countdown", "shuffle", "repeat", "visual", "peaks", "echo",
      "falloff", "main", "playlist", "about", "library", "active", "shelf", "tube", "skip_silence",
      "level_match", "crt", "vis", "screen", "grip", "round", "lang", "eq_on", "eq_preamp", "eq_bands",
      "eq_frequencies", "eq_qualities", "eq", "eq_open", "turntable", "turntable_open", "lyrics",
      "youtube_web", "skin", "kind",
      // inside entries, lists and layouts
      "path", "title", "duration", "source", "id", "name", "children", "x", "y", "dx", "dy", "width",
      "height", "visible"};
  return keys;
}

struct ParseStop {
  std::string text;
};

// Strict parse of the whole text: one JSON object, duplicate keys refused at any
// depth, nesting capped, unknown keys dropped.
Result<Json> parse_document(std::string_view text) {
  std::vector<std::unordered_set<std::string>> seen;
  auto callback = [&seen](int depth, nlohmann::detail::parse_event_t event, Json& parsed) -> bool {
    using E = nlohmann::detail::parse_event_t;
    if (depth > json::kMaxDepth) throw ParseStop{"nesting too deep"};
    switch (event) {
      case E::object_start:
        seen.emplace_back();
        return true;
      case E::object_end:
        if (!seen.empty()) seen.pop_back();
        return true;
      case E::array_start:
        if (depth == 0) throw ParseStop{"invalid type: sequence, expected struct Persisted"};
        return true;
      case E::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (seen.empty() || !seen.back().insert(k).second) throw ParseStop{"duplicate field `" + k + "`"};
        return known_keys().contains(k);
      }
      case E::value:
        if (depth == 0 && !parsed.is_object())
          throw ParseStop{"invalid type: " + json::kind_of(parsed) + ", expected struct Persisted"};
        return true;
      case E::array_end:
        return true;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const ParseStop& e) {
    return fail(e.text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without the tag.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

template <class T>
Status read_into(T& out, const Json& v, std::expected<T, std::string> (*conv)(const Json&)) {
  auto r = conv(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

template <class T>
Status read_opt(std::optional<T>& out, const Json& v, std::expected<T, std::string> (*conv)(const Json&)) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = conv(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}

Status read_f32s(std::vector<float>& out, const Json& v) {
  if (!v.is_array()) return fail("invalid type: " + json::kind_of(v) + ", expected a sequence");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto r = json::as_f32(v[i]);
    if (!r) return fail(within("[" + std::to_string(i) + "]", r.error()));
    out.push_back(*r);
  }
  return {};
}

// The fields of a layout record: all required, others ignored.
template <class F>
Status read_fields(const Json& v, const char* record, std::initializer_list<const char*> names, F&& each) {
  if (!v.is_object()) return fail("invalid type: " + json::kind_of(v) + ", expected struct " + record);
  for (const char* name : names) {
    auto it = v.find(name);
    if (it == v.end()) return fail(std::string("missing field `") + name + "`");
    if (auto st = each(std::string_view(name), *it); !st) return fail(within(name, st.error()));
  }
  return {};
}

Result<MainLayout> read_main(const Json& v) {
  MainLayout m;
  auto st = read_fields(v, "MainLayout", {"x", "y"}, [&](std::string_view k, const Json& f) {
    return read_into(k == "x" ? m.x : m.y, f, json::as_i32);
  });
  if (!st) return fail(st.error());
  return m;
}

Result<Offset> read_offset(const Json& v) {
  Offset o;
  auto st = read_fields(v, "Offset", {"dx", "dy"}, [&](std::string_view k, const Json& f) {
    return read_into(k == "dx" ? o.dx : o.dy, f, json::as_i32);
  });
  if (!st) return fail(st.error());
  return o;
}

Result<PlaylistLayout> read_layout(const Json& v) {
  PlaylistLayout l;
  auto st = read_fields(v, "PlaylistLayout", {"dx", "dy", "width", "height", "visible"},
                        [&](std::string_view k, const Json& f) -> Status {
                          if (k == "dx") return read_into(l.dx, f, json::as_i32);
                          if (k == "dy") return read_into(l.dy, f, json::as_i32);
                          if (k == "width") return read_into(l.width, f, json::as_u32);
                          if (k == "height") return read_into(l.height, f, json::as_u32);
                          return read_into(l.visible, f, json::as_bool);
                        });
  if (!st) return fail(st.error());
  return l;
}

Status read_entries(std::vector<playlist::Entry>& out, const Json& v) {
  if (!v.is_array()) return fail("invalid type: " + json::kind_of(v) + ", expected a sequence");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto e = playlist::entry_from_json(v[i]);
    if (!e) return fail(within("[" + std::to_string(i) + "]", e.error()));
    out.push_back(std::move(*e));
  }
  return {};
}

Status read_nodes(std::vector<library::Node>& out, const Json& v) {
  if (!v.is_array()) return fail("invalid type: " + json::kind_of(v) + ", expected a sequence");
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto n = library::node_from_json(v[i]);
    if (!n) return fail(within("[" + std::to_string(i) + "]", n.error()));
    out.push_back(std::move(*n));
  }
  return {};
}

using FieldReader = std::function<Status(Persisted&, const Json&)>;

#define BOOL_FIELD(name) {#name, [](Persisted& p, const Json& v) { return read_into(p.name, v, json::as_bool); }}
#define U8_FIELD(name) {#name, [](Persisted& p, const Json& v) { return read_into(p.name, v, json::as_u8); }}
#define F32_FIELD(name) {#name, [](Persisted& p, const Json& v) { return read_into(p.name, v, json::as_f32); }}
#define F32S_FIELD(name) {#name, [](Persisted& p, const Json& v) { return read_f32s(p.name, v); }}

template <class T, Result<T> (*Read)(const Json&)>
Status read_opt_record(std::optional<T>& out, const Json& v) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = Read(v);
  if (!r) return fail(r.error());
  out = *r;
  return {};
}

#define LAYOUT_FIELD(name, Type, reader) \
  {#name, [](Persisted& p, const Json& v) { return read_opt_record<Type, reader>(p.name, v); }}

const std::vector<std::pair<std::string_view, FieldReader>>& field_readers() {
  static const std::vector<std::pair<std::string_view, FieldReader>> readers = {
      {"entries", [](Persisted& p, const Json& v) { return read_entries(p.entries, v); }},
      {"current", [](Persisted& p, const Json& v) { return read_opt(p.current, v, json::as_u64); }},
      F32_FIELD(volume),
      F32_FIELD(balance),
      BOOL_FIELD(countdown),
      BOOL_FIELD(shuffle),
      BOOL_FIELD(repeat),
      U8_FIELD(visual),
      BOOL_FIELD(peaks),
      BOOL_FIELD(echo),
      U8_FIELD(falloff),
      LAYOUT_FIELD(main, MainLayout, read_main),
      LAYOUT_FIELD(playlist, PlaylistLayout, read_layout),
      LAYOUT_FIELD(about, Offset, read_offset),
      {"library", [](Persisted& p, const Json& v) { return read_nodes(p.library, v); }},
      {"active", [](Persisted& p, const Json& v) { return read_opt(p.active, v, json::as_u64); }},
      LAYOUT_FIELD(shelf, LibraryLayout, read_layout),
      LAYOUT_FIELD(tube, LibraryLayout, read_layout),
      BOOL_FIELD(skip_silence),
      BOOL_FIELD(level_match),
      BOOL_FIELD(crt),
      BOOL_FIELD(vis),
      {"screen", [](Persisted& p, const Json& v) { return read_opt(p.screen, v, json::as_string); }},
      U8_FIELD(grip),
      BOOL_FIELD(round),
      {"lang", [](Persisted& p, const Json& v) { return read_into(p.lang, v, json::as_string); }},
      BOOL_FIELD(eq_on),
      F32_FIELD(eq_preamp),
      F32S_FIELD(eq_bands),
      F32S_FIELD(eq_frequencies),
      F32S_FIELD(eq_qualities),
      LAYOUT_FIELD(eq, Offset, read_offset),
      BOOL_FIELD(eq_open),
      LAYOUT_FIELD(turntable, Offset, read_offset),
      BOOL_FIELD(turntable_open),
      LAYOUT_FIELD(lyrics, PlaylistLayout, read_layout),
      LAYOUT_FIELD(youtube_web, LibraryLayout, read_layout),
      {"skin", [](Persisted& p, const Json& v) { return read_opt(p.skin, v, json::as_string); }},
      U8_FIELD(kind),
  };
  return readers;
}

#undef BOOL_FIELD
#undef U8_FIELD
#undef F32_FIELD
#undef F32S_FIELD
#undef LAYOUT_FIELD

// ---- writing ----

// A non-finite float would be written as null and make the whole file unreadable
// at the next start; the neutral value keeps the rest of the file.
double finite_f32(float v, float neutral) { return json::f32(std::isfinite(v) ? v : neutral); }

Ordered f32_list(const std::vector<float>& values, float neutral) {
  Ordered a = Ordered::array();
  for (float v : values) a.push_back(finite_f32(v, neutral));
  return a;
}

Ordered opt_json(const std::optional<MainLayout>& m) {
  if (!m) return nullptr;
  Ordered j = Ordered::object();
  j["x"] = m->x;
  j["y"] = m->y;
  return j;
}

Ordered opt_json(const std::optional<Offset>& o) {
  if (!o) return nullptr;
  Ordered j = Ordered::object();
  j["dx"] = o->dx;
  j["dy"] = o->dy;
  return j;
}

Ordered opt_json(const std::optional<PlaylistLayout>& l) {
  if (!l) return nullptr;
  Ordered j = Ordered::object();
  j["dx"] = l->dx;
  j["dy"] = l->dy;
  j["width"] = l->width;
  j["height"] = l->height;
  j["visible"] = l->visible;
  return j;
}

template <class T>
Ordered opt_plain(const std::optional<T>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

Ordered entry_for_file(const playlist::Entry& e) {
  if (std::isfinite(e.duration)) return playlist::to_ordered(e);
  auto copy = e;
  copy.duration = 0.0;
  return playlist::to_ordered(copy);
}

Ordered node_for_file(const library::Node& n) {
  Ordered j = Ordered::object();
  j["id"] = n.id;
  j["name"] = n.name;
  Ordered entries = Ordered::array();
  for (const auto& e : n.entries) entries.push_back(entry_for_file(e));
  j["entries"] = std::move(entries);
  Ordered children = Ordered::array();
  for (const auto& c : n.children) children.push_back(node_for_file(c));
  j["children"] = std::move(children);
  return j;
}

}  // namespace

Result<Persisted> from_text(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail(doc.error());
  Persisted p;
  p.eq_bands.clear();  // an absent key gives an empty list
  const auto& readers = field_readers();
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    for (const auto& [name, reader] : readers) {
      if (name != it.key()) continue;
      if (auto st = reader(p, it.value()); !st) return fail(within(name, st.error()));
      break;
    }
  }
  return p;
}

std::string to_text(const Persisted& p) {
  Ordered j = Ordered::object();
  Ordered entries = Ordered::array();
  for (const auto& e : p.entries) entries.push_back(entry_for_file(e));
  j["entries"] = std::move(entries);
  j["current"] = opt_plain(p.current);
  j["volume"] = finite_f32(p.volume, 1.0f);
  j["balance"] = finite_f32(p.balance, 0.5f);
  j["countdown"] = p.countdown;
  j["shuffle"] = p.shuffle;
  j["repeat"] = p.repeat;
  j["visual"] = p.visual;
  j["peaks"] = p.peaks;
  j["echo"] = p.echo;
  j["falloff"] = p.falloff;
  j["main"] = opt_json(p.main);
  j["playlist"] = opt_json(p.playlist);
  j["about"] = opt_json(p.about);
  Ordered library = Ordered::array();
  for (const auto& n : p.library) library.push_back(node_for_file(n));
  j["library"] = std::move(library);
  j["active"] = opt_plain(p.active);
  j["shelf"] = opt_json(p.shelf);
  j["tube"] = opt_json(p.tube);
  j["skip_silence"] = p.skip_silence;
  j["level_match"] = p.level_match;
  j["crt"] = p.crt;
  j["vis"] = p.vis;
  j["screen"] = opt_plain(p.screen);
  j["grip"] = p.grip;
  j["round"] = p.round;
  j["lang"] = p.lang;
  j["eq_on"] = p.eq_on;
  j["eq_preamp"] = finite_f32(p.eq_preamp, 0.0f);
  j["eq_bands"] = f32_list(p.eq_bands, 0.0f);
  j["eq_frequencies"] = f32_list(p.eq_frequencies, 1000.0f);
  j["eq_qualities"] = f32_list(p.eq_qualities, 1.0f);
  j["eq"] = opt_json(p.eq);
  j["eq_open"] = p.eq_open;
  j["turntable"] = opt_json(p.turntable);
  j["turntable_open"] = p.turntable_open;
  j["lyrics"] = opt_json(p.lyrics);
  j["youtube_web"] = opt_json(p.youtube_web);
  j["skin"] = opt_plain(p.skin);
  return json::dump(j, 2);
}

std::optional<std::filesystem::path> file(shell::App& app) {
  const auto& dir = app.dirs().config;
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    QLOG_WARN(kTarget, "nie mogę utworzyć {}: {}", dir.string(), ec.message());
    return std::nullopt;
  }
  return dir / "state.json";
}

namespace {

// The whole file, or the system error. Only regular files are read, so a FIFO
// or a device in its place cannot stall start-up.
Result<std::string> read_whole(const std::filesystem::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) missing = true;
    return fail(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "to nie jest zwykły plik");
  }
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Persisted load_file(const std::filesystem::path& path) {
  bool missing = false;
  auto text = read_whole(path, missing);
  if (!text) {
    if (!missing) QLOG_WARN(kTarget, "nie mogę odczytać {}: {}", path.string(), text.error());
    return Persisted{};
  }
  auto parsed = from_text(*text);
  if (parsed) return std::move(*parsed);

  // Set aside, so the next save cannot replace what the user had.
  auto aside = path;
  aside.replace_extension("json.broken");
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (!ec)
    QLOG_WARN(kTarget, "nie rozumiem {}: {} — zaczynam od zera, stary plik w {}", path.string(), parsed.error(),
              aside.string());
  else
    QLOG_WARN(kTarget, "nie rozumiem {}: {}, nie mogę go odłożyć: {}", path.string(), parsed.error(), ec.message());
  return Persisted{};
}

Persisted load(shell::App& app) {
  auto path = file(app);
  if (!path) return Persisted{};
  return load_file(*path);
}

}  // namespace quelp::state
