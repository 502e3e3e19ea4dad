#include "state/persisted.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "quelp_shared/json.hpp"
#include "state/save.hpp"
#include "state/set_aside.hpp"
#include "state/settings.hpp"
#include "state/text_writer.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"
#include "util/small_file.hpp"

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
  for (const auto& e : entries) {
    write_entry(w, e);
    w.spill();
  }
  w.end_array();
}

// `queue` stands for the entries of the first list in pre-order whose id is
// `*mirror` (see `Persisted::active_is_queue`); it is cleared once written.
void write_node(TextWriter& w, const library::Node& n, const std::optional<std::uint64_t>& mirror,
                const std::vector<playlist::Entry>*& queue) {
  w.begin_object();
  w.key("id");
  w.unsigned_integer(n.id);
  w.key("name");
  w.string(n.name);
  w.key("entries");
  if (queue && mirror && n.id == *mirror) {
    write_entries(w, *queue);
    queue = nullptr;
  } else {
    write_entries(w, n.entries);
  }
  w.key("children");
  w.begin_array();
  for (const auto& c : n.children) write_node(w, c, mirror, queue);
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

// Fed the document piece by piece, keeps it without its top-level `entries` and
// `library` members; `finish` answers nothing when its outline is not that of one
// object (the caller then parses it whole and reports the fault as usual). Only
// quotes and brackets are looked at inside the lists, so their size costs no
// memory and little time.
class ListStripper {
 public:
  void feed(std::string_view t) {
    for (std::size_t i = 0; i < t.size() && !bad_; ++i) {
      const char c = t[i];
      if (in_string_) {
        // The string's bytes up to its next quote or backslash in one go.
        if (!escaped_ && c != '"' && c != '\\') {
          std::size_t j = t.find_first_of("\"\\", i);
          if (j == std::string_view::npos) j = t.size();
          if (in_key_) key_.append(t.substr(i, std::min(j - i, std::size_t(16))));
          if (!dropping_) kept_.append(t.substr(i, j - i));
          i = j - 1;
          continue;
        }
        if (!dropping_) kept_ += c;
        if (escaped_) {
          escaped_ = false;
          if (in_key_) key_ += c;
        } else if (c == '\\') {
          escaped_ = true;
          if (in_key_) key_ += c;
        } else {
          in_string_ = false;
          if (in_key_) end_key();
        }
        continue;
      }
      if (closed_) {
        if (!is_space(c)) bad_ = true;
        continue;
      }
      switch (c) {
        case '"':
          in_string_ = true;
          if (open_.size() == 1 && expect_key_) {
            in_key_ = true;
            key_.clear();
            expect_key_ = false;
          }
          break;
        case '{':
        case '[':
          if (open_.empty() ? c != '{' || started_ : open_.size() - 1 >= static_cast<std::size_t>(json::kMaxDepth)) {
            bad_ = true;
            continue;
          }
          open_.push_back(c == '{' ? '}' : ']');
          if (!started_) {
            started_ = true;
            kept_ += c;
            member_start_ = kept_.size();
            expect_key_ = true;
            continue;
          }
          break;
        case '}':
        case ']':
          if (open_.empty() || open_.back() != c) {
            bad_ = true;
            continue;
          }
          open_.pop_back();
          if (open_.empty()) {
            closed_ = true;
            dropping_ = false;
          }
          break;
        case ',':
          if (open_.size() == 1) {
            const auto last = kept_.find_last_not_of(" \n\r\t");
            const bool after_dropped_first = dropping_ && last != std::string::npos && kept_[last] == '{';
            dropping_ = false;
            member_start_ = kept_.size();
            expect_key_ = true;
            if (after_dropped_first) continue;  // the dropped member was the first
          }
          break;
        default:
          if (open_.empty() && !is_space(c)) {
            bad_ = true;
            continue;
          }
      }
      if (!dropping_) kept_ += c;
    }
  }

  std::optional<std::string> finish() {
    if (bad_ || !closed_ || entries_ > 1 || library_ > 1) return std::nullopt;  // the reader refuses a duplicate
    return std::move(kept_);
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  void end_key() {
    in_key_ = false;
    const bool entries = key_ == "entries", library = key_ == "library";
    if (!entries && !library) return;
    ++(entries ? entries_ : library_);
    kept_.resize(member_start_);
    dropping_ = true;
  }

  std::string kept_;
  std::vector<char> open_;  // the closing bracket of every open container
  std::string key_;
  std::size_t member_start_ = 0;
  int entries_ = 0, library_ = 0;
  bool started_ = false, closed_ = false, bad_ = false;
  bool in_string_ = false, escaped_ = false, in_key_ = false, expect_key_ = false, dropping_ = false;
};

std::optional<std::string> without_lists(std::string_view t) {
  ListStripper s;
  s.feed(t);
  return s.finish();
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

// ---- reading the record from the parser's events ----
// The queue and the lists are read one entry at a time straight into their
// records, so a large file never exists as a whole document tree (which costs
// several times the file). Every other value is small and is read as before:
// built as a value, then handed to its field reader.

// The keys of one object, for refusing a duplicate. Most objects have a handful.
class KeySet {
 public:
  bool insert(const std::string& key) {
    if (!set_.empty()) return set_.insert(key).second;
    if (std::find(small_.begin(), small_.end(), key) != small_.end()) return false;
    small_.push_back(key);
    if (small_.size() > 16) {
      set_.insert(small_.begin(), small_.end());
      small_.clear();
    }
    return true;
  }

 private:
  std::vector<std::string> small_;
  std::unordered_set<std::string> set_;
};

class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  RecordReader() { record.eq_bands.clear(); }  // an absent key gives an empty list

  Persisted record;
  std::string error;

  bool null() override { return scalar(Json()); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return stop("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (!capture_.empty()) {
      auto& level = capture_.back();
      if (!level.keys.insert(k)) return stop("duplicate key `" + k + "`");
      if (level.node && !is_known(k)) skip_next_ = true;
      level.key = std::move(k);
      return true;
    }
    auto& f = frames_.back();
    if (!f.keys.insert(k)) return stop("duplicate key `" + k + "`");
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return stop(std::string(what));
  }

 private:
  // Top: the record's own object. Entries, Nodes: an array read element by
  // element into `entries` or `nodes`. Node: one list of the tree. Skip: a
  // container under a key nobody reads, only checked.
  enum class Kind { Top, Entries, Nodes, Node, Skip };
  struct Frame {
    Kind kind;
    KeySet keys;
    std::string key;        // Top, Node: the member being read
    std::size_t index = 0;  // Entries, Nodes: the element being read
    std::vector<playlist::Entry>* entries = nullptr;
    std::vector<library::Node>* nodes = nullptr;
    library::Node* node = nullptr;
    bool has_id = false, has_name = false;
  };
  // One level of a value being built (as the strict reader builds it).
  struct Level {
    Json* node;  // null inside a value that is not kept
    std::string key;
    KeySet keys;
  };

  bool stop(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // An error about the value just read in the innermost frame (or, with `outer`,
  // about that frame itself), placed within every frame around it.
  bool stop_at(std::string text, bool outer = false) {
    for (std::size_t i = frames_.size() - (outer ? 1 : 0); i-- > 0;) {
      const auto& f = frames_[i];
      switch (f.kind) {
        case Kind::Top:
        case Kind::Node: text = within(f.key, text); break;
        case Kind::Entries:
        case Kind::Nodes: text = within("[" + std::to_string(f.index) + "]", text); break;
        case Kind::Skip: break;
      }
    }
    return stop(std::move(text));
  }

  bool deeper() {
    if (depth_ >= json::kMaxDepth) return stop("nesting too deep");
    ++depth_;
    return true;
  }

  // ---- a value being built ----
  Json* place(Json v) {
    if (capture_.empty()) {
      value_ = std::move(v);
      return &value_;
    }
    if (skip_next_) {
      skip_next_ = false;
      return nullptr;
    }
    auto& level = capture_.back();
    if (!level.node) return nullptr;
    if (level.node->is_array()) {
      level.node->push_back(std::move(v));
      return &level.node->back();
    }
    level.node->get_ref<Json::object_t&>().emplace_back(std::move(level.key), std::move(v));
    return &level.node->get_ref<Json::object_t&>().back().second;
  }

  // ---- what the innermost frame does with its next value ----
  enum class Next { Build, Entries, Nodes, Node, Skip, Root };
  Next next(bool container, bool object) {
    if (frames_.empty()) return Next::Root;
    const auto& f = frames_.back();
    switch (f.kind) {
      case Kind::Top:
        if (f.key == "entries" && container && !object) return Next::Entries;
        if (f.key == "library" && container && !object) return Next::Nodes;
        return reader_of(f.key) ? Next::Build : Next::Skip;
      case Kind::Node:
        if (f.key == "entries" && container && !object) return Next::Entries;
        if (f.key == "children" && container && !object) return Next::Nodes;
        return f.key == "id" || f.key == "name" || f.key == "entries" || f.key == "children" ? Next::Build
                                                                                               : Next::Skip;
      case Kind::Entries: return Next::Build;
      case Kind::Nodes: return object ? Next::Node : Next::Build;
      case Kind::Skip: return Next::Skip;
    }
    return Next::Skip;
  }

  bool scalar(Json v) {
    if (!capture_.empty()) {
      place(std::move(v));
      return true;
    }
    switch (next(false, false)) {
      case Next::Root: return stop("invalid type: " + json::kind_of(v) + ", expected struct Persisted");
      case Next::Build: return take(std::move(v));
      default: return true;  // skipped
    }
  }

  bool open(bool object) {
    if (!deeper()) return false;
    if (!capture_.empty()) {
      capture_.push_back(Level{place(object ? Json::object() : Json::array()), {}, {}});
      return true;
    }
    switch (next(true, object)) {
      case Next::Root:
        if (!object) return stop("invalid type: sequence, expected struct Persisted");
        frames_.push_back(Frame{Kind::Top});
        return true;
      case Next::Build:
        capture_.push_back(Level{place(object ? Json::object() : Json::array()), {}, {}});
        return true;
      case Next::Entries: {
        auto* target = frames_.back().kind == Kind::Top ? &record.entries : &frames_.back().node->entries;
        target->clear();
        frames_.push_back(Frame{Kind::Entries});
        frames_.back().entries = target;
        return true;
      }
      case Next::Nodes: {
        auto* target = frames_.back().kind == Kind::Top ? &record.library : &frames_.back().node->children;
        target->clear();
        frames_.push_back(Frame{Kind::Nodes});
        frames_.back().nodes = target;
        return true;
      }
      case Next::Node: {
        auto* node = &frames_.back().nodes->emplace_back();
        frames_.push_back(Frame{Kind::Node});
        frames_.back().node = node;
        return true;
      }
      case Next::Skip: frames_.push_back(Frame{Kind::Skip}); return true;
    }
    return true;
  }

  bool close() {
    --depth_;
    if (!capture_.empty()) {
      capture_.pop_back();
      skip_next_ = false;
      return capture_.empty() ? take(std::move(value_)) : true;
    }
    if (const auto& f = frames_.back(); f.kind == Kind::Node) {
      if (!f.has_id) return stop_at("missing field `id`", true);
      if (!f.has_name) return stop_at("missing field `name`", true);
    }
    frames_.pop_back();
    if (!frames_.empty() && (frames_.back().kind == Kind::Nodes)) ++frames_.back().index;
    return true;
  }

  static const FieldReader* reader_of(std::string_view key) {
    for (const auto& [name, reader] : field_readers())
      if (name == key) return &reader;
    return nullptr;
  }

  // A whole value for the innermost frame.
  bool take(Json v) {
    auto& f = frames_.back();
    switch (f.kind) {
      case Kind::Top: {
        if (auto st = (*reader_of(f.key))(record, v); !st) return stop_at(st.error());
        return true;
      }
      case Kind::Entries: {
        auto e = playlist::entry_from_json(v);
        if (!e) return stop_at(e.error());
        f.entries->push_back(std::move(*e));
        ++f.index;
        return true;
      }
      case Kind::Nodes: {
        auto n = library::node_from_json(v);  // not an object: its error
        if (!n) return stop_at(n.error());
        f.nodes->push_back(std::move(*n));
        ++f.index;
        return true;
      }
      case Kind::Node:
        if (f.key == "id") {
          auto r = json::as_u64(v);
          if (!r) return stop_at(r.error());
          f.node->id = *r;
          f.has_id = true;
        } else if (f.key == "name") {
          auto r = json::as_string(v);
          if (!r) return stop_at(r.error());
          f.node->name = std::move(*r);
          f.has_name = true;
        } else {  // entries or children that are not arrays
          return stop_at("invalid type: " + json::kind_of(v) + ", expected a sequence");
        }
        return true;
      case Kind::Skip: return true;
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<Level> capture_;
  Json value_;
  bool skip_next_ = false;
  int depth_ = 0;
};

Result<Persisted> parse_record(std::string_view text) {
  RecordReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(reader.error.empty() ? std::string("unreadable JSON") : reader.error);
  return std::move(reader.record);
}

}  // namespace

namespace {

void write_record(TextWriter& w, const Persisted& p) {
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
  const std::vector<playlist::Entry>* queue = p.active_is_queue ? &p.entries : nullptr;
  for (const auto& n : p.library) write_node(w, n, p.active, queue);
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
}

}  // namespace

std::string to_text(const Persisted& p) {
  TextWriter w;
  w.reserve(4096 + estimate(p.entries) + estimate(p.library));
  write_record(w, p);
  return w.take();
}

bool stream_text(const Persisted& p, const std::function<bool(std::string_view)>& sink) {
  TextWriter w;
  w.set_sink(sink);
  write_record(w, p);
  w.flush();
  return !w.failed();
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

// The file piece by piece to `piece` (`size` first learns its size), or the
// system error. Only regular files are read, so a FIFO or a device in its place
// cannot stall start-up. `unreadable` is set when something is there that holds
// or hides the user's state and that no save could replace: a file that cannot
// be opened or read, one larger than any state the program writes, or a folder.
Status read_pieces(const std::filesystem::path& path, bool& missing, bool& unreadable,
                   const std::function<void(std::uint64_t)>& size,
                   const std::function<void(std::string_view)>& piece) {
  missing = false;
  unreadable = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A socket cannot be opened at all: left alone like a FIFO, while a file
    // that cannot be opened is set aside.
    auto e = files::open_failure(path, errno);
    missing = e.kind == files::FileError::Kind::Missing;
    unreadable = !missing && e.kind != files::FileError::Kind::NotRegular;
    return fail(e.message);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    unreadable = true;
    return fail(e);
  }
  if (auto e = files::not_regular(st)) {
    ::close(fd);
    // A rename cannot replace a folder: every save would fail. Anything else
    // (a device, a FIFO, a socket) is left alone, and no save replaces it either.
    unreadable = e->kind == files::FileError::Kind::Folder;
    return fail(e->message);
  }
  const auto too_large = [&] {
    ::close(fd);
    unreadable = true;
    return fail(fmt::format("plik jest większy niż {} MB", kStateFileLimit >> 20));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kStateFileLimit) return too_large();
  size(static_cast<std::uint64_t>(st.st_size));
  std::uint64_t total = 0;
  std::vector<char> buf(std::size_t(1) << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      unreadable = true;
      return fail(e);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kStateFileLimit) return too_large();  // it grew meanwhile
    piece(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

// The whole file, with the same errors.
Result<std::string> read_whole(const std::filesystem::path& path, bool& missing, bool& unreadable) {
  std::string text;
  auto st = read_pieces(
      path, missing, unreadable, [&](std::uint64_t size) { text.reserve(static_cast<std::size_t>(size)); },
      [&](std::string_view piece) { text.append(piece); });
  if (!st) return fail(st.error());
  return text;
}

}  // namespace

Loaded read_file(const std::filesystem::path& path, Lists lists) {
  bool missing = false;
  bool unreadable = false;
  if (lists == Lists::Skip) {
    // The lists are nearly all of a large file and this reader drops them: the
    // file is never held whole. Anything amiss is read again whole below, lists
    // and all, for the verdict and the message of the usual path.
    ListStripper stripper;
    auto st = read_pieces(
        path, missing, unreadable, [](std::uint64_t) {}, [&](std::string_view piece) { stripper.feed(piece); });
    if (!st && missing) return {};
    if (st) {
      if (auto kept = stripper.finish()) {
        if (auto p = parse_record(*kept)) return {std::move(*p), false};
      }
    }
  }
  auto text = read_whole(path, missing, unreadable);
  const std::string shown = names::shown_path(path.string());
  if (!text) {
    if (missing) return {};
    if (!unreadable) {
      QLOG_WARN(kTarget, "nie mogę odczytać {}: {}", shown, text.error());
      return {};
    }
    // What we cannot read still holds the user's state: move it out of the way
    // of the next save, or keep every save off it.
    if (auto aside = set_aside(path)) {
      QLOG_WARN(kTarget, "nie mogę odczytać {}: {} — zaczynam od zera, stary plik w {}", shown, text.error(),
                names::shown_path(aside->string()));
      return {};
    } else {
      QLOG_WARN(kTarget, "nie mogę odczytać {}: {}, nie mogę go odłożyć: {}", shown, text.error(), aside.error());
      return {Persisted{}, true};
    }
  }
  auto parsed = from_text(*text, Lists::Read);
  if (parsed) return {std::move(*parsed), false};

  // Set aside, so the next save cannot replace what the user had.
  if (auto aside = set_aside(path)) {
    QLOG_WARN(kTarget, "nie rozumiem {}: {} — zaczynam od zera, stary plik w {}", shown, parsed.error(),
              names::shown_path(aside->string()));
    return {};
  } else {
    QLOG_WARN(kTarget, "nie rozumiem {}: {}, nie mogę go odłożyć: {}", shown, parsed.error(), aside.error());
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
