#include "state/persisted.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "quelp_shared/json.hpp"
#include "state/settings.hpp"
#include "state/text_writer.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::state {
namespace {

using Json = nlohmann::ordered_json;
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

bool is_known(std::string_view key) { return known_keys().contains(key); }

// Strict parse of the whole text into one object; unknown keys are dropped.
Result<Json> parse_document(std::string_view text) {
  auto doc = json::parse_strict(text, is_known);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid type: " + json::kind_of(*doc) + ", expected struct Persisted");
  return doc;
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
float finite(float v, float neutral) { return std::isfinite(v) ? v : neutral; }

void write_f32s(TextWriter& w, const std::vector<float>& values, float neutral) {
  w.begin_array();
  for (float v : values) w.f32(finite(v, neutral));
  w.end_array();
}

void write_entry(TextWriter& w, const playlist::Entry& e) {
  w.begin_object();
  w.key("path");
  w.string(e.path);
  w.key("title");
  w.string(e.title);
  w.key("duration");
  w.f64(std::isfinite(e.duration) ? e.duration : 0.0);
  w.key("source");
  w.string(playlist::source_name(e.source));
  w.end_object();
}

void write_entries(TextWriter& w, const std::vector<playlist::Entry>& entries) {
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
}

void write_node(TextWriter& w, const library::Node& n) {
  w.begin_object();
  w.key("id");
  w.unsigned_integer(n.id);
  w.key("name");
  w.string(n.name);
  w.key("entries");
  write_entries(w, n.entries);
  w.key("children");
  w.begin_array();
  for (const auto& c : n.children) write_node(w, c);
  w.end_array();
  w.end_object();
}

void write_opt(TextWriter& w, const std::optional<std::uint64_t>& v) {
  if (v)
    w.unsigned_integer(*v);
  else
    w.null();
}

void write_opt(TextWriter& w, const std::optional<std::string>& v) {
  if (v)
    w.string(*v);
  else
    w.null();
}

void write_opt(TextWriter& w, const std::optional<MainLayout>& m) {
  if (!m) return w.null();
  w.begin_object();
  w.key("x");
  w.integer(m->x);
  w.key("y");
  w.integer(m->y);
  w.end_object();
}

void write_opt(TextWriter& w, const std::optional<Offset>& o) {
  if (!o) return w.null();
  w.begin_object();
  w.key("dx");
  w.integer(o->dx);
  w.key("dy");
  w.integer(o->dy);
  w.end_object();
}

void write_opt(TextWriter& w, const std::optional<PlaylistLayout>& l) {
  if (!l) return w.null();
  w.begin_object();
  w.key("dx");
  w.integer(l->dx);
  w.key("dy");
  w.integer(l->dy);
  w.key("width");
  w.unsigned_integer(l->width);
  w.key("height");
  w.unsigned_integer(l->height);
  w.key("visible");
  w.boolean(l->visible);
  w.end_object();
}

std::size_t estimate(const std::vector<playlist::Entry>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.path.size() + e.title.size() + 120;
  return n;
}

std::size_t estimate(const std::vector<library::Node>& nodes) {
  std::size_t n = 0;
  for (const auto& node : nodes) n += 120 + node.name.size() + estimate(node.entries) + estimate(node.children);
  return n;
}

}  // namespace

namespace {

// ---- leaving the lists out ----
// A save replaces the queue and the library with what it gathered, so parsing
// them (nearly all of a large file) would be wasted: their spans are found by
// their brackets alone and the rest of the object is parsed as usual.

constexpr std::size_t kNone = std::string_view::npos;

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  return i;
}

// One past the closing quote of the string that opens at `i`: the next quote
// not escaped by an odd run of backslashes.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (std::size_t from = i + 1;;) {
    const std::size_t q = t.find('"', from);
    if (q == kNone) return kNone;
    std::size_t slashes = 0;
    while (q - slashes > i + 1 && t[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    from = q + 1;
  }
}

// One past the value that starts at `i`: a string, an object or an array with
// matching brackets (nested no deeper than the strict reader allows), or a scalar
// up to the next delimiter.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kNone;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] != '{' && t[i] != '[') {
    std::size_t j = i;
    while (j < t.size() && std::string_view(",}] \n\r\t").find(t[j]) == kNone) ++j;
    return j > i ? j : kNone;
  }
  // Only quotes and brackets matter; everything else is passed over in one loop.
  static constexpr auto kMarks = [] {
    std::array<bool, 256> m{};
    for (unsigned char c : std::string_view("\"{}[]")) m[c] = true;
    return m;
  }();
  std::vector<char> open;
  for (std::size_t j = i; j < t.size(); ++j) {
    while (j < t.size() && !kMarks[static_cast<unsigned char>(t[j])]) ++j;
    if (j == t.size()) break;
    char c = t[j];
    if (c == '"') {
      j = string_end(t, j);
      if (j == kNone) return kNone;
      --j;
    } else if (c == '{' || c == '[') {
      if (open.size() >= static_cast<std::size_t>(json::kMaxDepth)) return kNone;
      open.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != c) return kNone;
      open.pop_back();
      if (open.empty()) return j + 1;
    }
  }
  return kNone;
}

// The document without its top-level `entries` and `library` members, or nothing
// when its outline is not that of one object (the caller then parses it whole
// and reports the fault as usual).
std::optional<std::string> without_lists(std::string_view t) {
  std::size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::string kept = "{";
  bool first = true;
  int entries = 0, library = 0;
  i = skip_space(t, i + 1);
  if (i < t.size() && t[i] == '}') return std::string(t);
  for (;;) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t key_end = string_end(t, i);
    if (key_end == kNone) return std::nullopt;
    const auto key = t.substr(i + 1, key_end - i - 2);
    std::size_t j = skip_space(t, key_end);
    if (j >= t.size() || t[j] != ':') return std::nullopt;
    j = skip_space(t, j + 1);
    const std::size_t end = value_end(t, j);
    if (end == kNone) return std::nullopt;
    if (key == "entries") {
      ++entries;
    } else if (key == "library") {
      ++library;
    } else {
      if (!first) kept += ',';
      kept.append(t.substr(i, end - i));
      first = false;
    }
    i = skip_space(t, end);
    if (i < t.size() && t[i] == ',') {
      i = skip_space(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '}') break;
    return std::nullopt;
  }
  if (skip_space(t, i + 1) != t.size()) return std::nullopt;
  if (entries > 1 || library > 1) return std::nullopt;  // the strict reader refuses the duplicate
  kept += '}';
  return kept;
}

Result<Persisted> parse_record(std::string_view text);

}  // namespace

Result<Persisted> from_text(std::string_view text, Lists lists) {
  if (lists == Lists::Skip) {
    if (auto kept = without_lists(text)) {
      auto p = parse_record(*kept);
      if (p) return p;
    }
    // Anything wrong: the whole text, for the reader's own verdict and message.
  }
  return parse_record(text);
}

namespace {

Result<Persisted> parse_record(std::string_view text) {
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

}  // namespace

std::string to_text(const Persisted& p) {
  TextWriter w;
  w.reserve(4096 + estimate(p.entries) + estimate(p.library));
  w.begin_object();
  w.key("entries");
  write_entries(w, p.entries);
  w.key("current");
  write_opt(w, p.current);
  w.key("volume");
  w.f32(finite(p.volume, 1.0f));
  w.key("balance");
  w.f32(finite(p.balance, 0.5f));
  w.key("countdown");
  w.boolean(p.countdown);
  w.key("shuffle");
  w.boolean(p.shuffle);
  w.key("repeat");
  w.boolean(p.repeat);
  w.key("visual");
  w.unsigned_integer(p.visual);
  w.key("peaks");
  w.boolean(p.peaks);
  w.key("echo");
  w.boolean(p.echo);
  w.key("falloff");
  w.unsigned_integer(p.falloff);
  w.key("main");
  write_opt(w, p.main);
  w.key("playlist");
  write_opt(w, p.playlist);
  w.key("about");
  write_opt(w, p.about);
  w.key("library");
  w.begin_array();
  for (const auto& n : p.library) write_node(w, n);
  w.end_array();
  w.key("active");
  write_opt(w, p.active);
  w.key("shelf");
  write_opt(w, p.shelf);
  w.key("tube");
  write_opt(w, p.tube);
  w.key("skip_silence");
  w.boolean(p.skip_silence);
  w.key("level_match");
  w.boolean(p.level_match);
  w.key("crt");
  w.boolean(p.crt);
  w.key("vis");
  w.boolean(p.vis);
  w.key("screen");
  write_opt(w, p.screen);
  w.key("grip");
  w.unsigned_integer(p.grip);
  w.key("round");
  w.boolean(p.round);
  w.key("lang");
  w.string(p.lang);
  w.key("eq_on");
  w.boolean(p.eq_on);
  w.key("eq_preamp");
  w.f32(finite(p.eq_preamp, 0.0f));
  w.key("eq_bands");
  write_f32s(w, p.eq_bands, 0.0f);
  w.key("eq_frequencies");
  write_f32s(w, p.eq_frequencies, 1000.0f);
  w.key("eq_qualities");
  write_f32s(w, p.eq_qualities, 1.0f);
  w.key("eq");
  write_opt(w, p.eq);
  w.key("eq_open");
  w.boolean(p.eq_open);
  w.key("turntable");
  write_opt(w, p.turntable);
  w.key("turntable_open");
  w.boolean(p.turntable_open);
  w.key("lyrics");
  write_opt(w, p.lyrics);
  w.key("youtube_web");
  write_opt(w, p.youtube_web);
  w.key("skin");
  write_opt(w, p.skin);
  w.end_object();
  return w.take();
}

std::optional<std::filesystem::path> file(shell::App& app) {
  const auto& dir = app.dirs().config;
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    QLOG_WARN(kTarget, "nie mogę utworzyć {}: {}", names::shown_path(dir.string()), ec.message());
    return std::nullopt;
  }
  return dir / "state.json";
}

namespace {

// The whole file, or the system error. Only regular files are read, so a FIFO
// or a device in its place cannot stall start-up. `unreadable` is set when
// something is there that holds or hides the user's state and that no save could
// replace: a file that cannot be opened or read, one larger than any state the
// program writes, or a folder.
Result<std::string> read_whole(const std::filesystem::path& path, bool& missing, bool& unreadable) {
  missing = false;
  unreadable = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT)
      missing = true;
    else
      unreadable = true;
    return fail(std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    unreadable = true;
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A rename cannot replace a folder: every save would fail.
    unreadable = S_ISDIR(st.st_mode);
    return fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "to nie jest zwykły plik");
  }
  const auto too_large = [&] {
    ::close(fd);
    unreadable = true;
    return fail(fmt::format("plik jest większy niż {} MB", kStateFileLimit >> 20));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kStateFileLimit) return too_large();
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      unreadable = true;
      return fail(e);
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kStateFileLimit) return too_large();  // it grew meanwhile
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Moves the file to state.json.broken (an older one is replaced).
std::error_code set_aside(const std::filesystem::path& path, std::filesystem::path& aside) {
  aside = path;
  aside.replace_extension("json.broken");
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  return ec;
}

}  // namespace

Loaded read_file(const std::filesystem::path& path, Lists lists) {
  bool missing = false;
  bool unreadable = false;
  auto text = read_whole(path, missing, unreadable);
  std::filesystem::path aside;
  const std::string shown = names::shown_path(path.string());
  if (!text) {
    if (missing) return {};
    if (!unreadable) {
      QLOG_WARN(kTarget, "nie mogę odczytać {}: {}", shown, text.error());
      return {};
    }
    // What we cannot read still holds the user's state: move it out of the way
    // of the next save, or keep every save off it.
    if (auto ec = set_aside(path, aside); !ec) {
      QLOG_WARN(kTarget, "nie mogę odczytać {}: {} — zaczynam od zera, stary plik w {}", shown, text.error(),
                names::shown_path(aside.string()));
      return {};
    } else {
      QLOG_WARN(kTarget, "nie mogę odczytać {}: {}, nie mogę go odłożyć: {}", shown, text.error(), ec.message());
      return {Persisted{}, true};
    }
  }
  auto parsed = from_text(*text, lists);
  if (parsed) return {std::move(*parsed), false};

  // Set aside, so the next save cannot replace what the user had.
  if (auto ec = set_aside(path, aside); !ec) {
    QLOG_WARN(kTarget, "nie rozumiem {}: {} — zaczynam od zera, stary plik w {}", shown, parsed.error(),
              names::shown_path(aside.string()));
    return {};
  } else {
    QLOG_WARN(kTarget, "nie rozumiem {}: {}, nie mogę go odłożyć: {}", shown, parsed.error(), ec.message());
    return {Persisted{}, true};
  }
}

Persisted load_file(const std::filesystem::path& path) { return read_file(path).record; }

Loaded read_state(shell::App& app) {
  auto path = file(app);
  if (!path) return {};
  return read_file(*path);
}

Persisted load(shell::App& app) { return read_state(app).record; }

}  // namespace quelp::state
