/*
 * Keeps the queue behind its lock, picks the target of next, previous and shuffle jumps, and
 * builds the JSON the pages receive. Each change runs under the order lock and then the queue
 * lock; `rewrite` brings the text in `sent_` up to date from the entries, and the event goes out
 * after the queue lock is released. `sent_` belongs to the order lock, so `view_text` needs its
 * caller to hold that lock already. The text is written by hand in the same key order as the
 * `to_json` trees, so a key added to one form must be added to the other. The readers at the end
 * turn JSON back into entries and report where a value failed.
 */
#include "playlist/playlist.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "quelp_shared/json.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::playlist {

// The seconds are multiplied as unsigned 64-bit, so a large product wraps instead of overflowing a
// signed count. The result must not be 0, because `xorshift` maps 0 to 0; setting the lowest bit
// ensures that, and the constant is odd already.
std::uint64_t seed_at(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0x9E3779B97F4A7C15ull;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  std::uint64_t s = static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ull +
                    static_cast<std::uint64_t>(nanos.count());
  return s | 1u;
}

std::uint64_t clock_seed() { return seed_at(std::chrono::system_clock::now()); }

// Each shift works on the result of the one before, so the order matters. From 1: 1 ^ 8192 = 8193,
// then ^ 64 = 8257, then ^ (8257 << 17) = 1082269761.
std::uint64_t xorshift(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// `seed` is called only for a shuffle among two or more entries. A step past either end lands on
// the opposite end with `repeat`, without carrying the remainder: with 5 entries, current 3 and
// delta 4 the target is 0, not 2.
std::optional<Entry> Inner::step(int delta, bool shuffle, bool repeat, const SeedSource& seed) {
  const std::size_t n = entries.size();
  if (n == 0) return std::nullopt;
  std::optional<std::size_t> target;
  if (shuffle) {
    // A lone entry is chosen again even when it is current and `repeat` is off; it also has to be
    // handled apart because the draw below would divide by n - 1 = 0.
    if (n == 1) {
      target = 0;
    } else {
      std::uint64_t x = xorshift(seed());
      if (current && *current < n) {
        // Never the current entry again: draw among the others.
        std::size_t i = static_cast<std::size_t>(x % (n - 1));
        // Skips over the current entry: with 5 entries and current 2 the draw is 0 to 3, where 0
        // and 1 stand as they are and 2 and 3 become 3 and 4.
        target = i >= *current ? i + 1 : i;
      } else {
        target = static_cast<std::size_t>(x % n);
      }
    }
  } else {
    // Signed, so that a step back from entry 0 shows as -1 instead of wrapping to a huge index.
    // With no current entry the start is entry 0, whatever the delta.
    long long candidate = current ? static_cast<long long>(*current) + delta : 0;
    if (candidate < 0) {
      if (repeat) target = n - 1;
    } else if (static_cast<std::size_t>(candidate) >= n) {
      if (repeat) target = 0;
    } else {
      target = static_cast<std::size_t>(candidate);
    }
  }
  if (!target) return std::nullopt;
  current = *target;
  return entries[*target];
}

View Playlist::view() {
  auto l = inner_.lock();
  if (!l) return {};
  return l->view();
}

std::size_t Playlist::size() {
  auto l = inner_.lock();
  return l ? l->entries.size() : 0;
}

void Playlist::restore(std::vector<Entry> entries, std::optional<std::size_t> current) {
  auto l = inner_.lock();
  if (!l) return;
  // Has to come before the move below, after which `entries` no longer tells the size.
  if (current && *current >= entries.size()) current.reset();
  l->entries = std::move(entries);
  l->current = current;
}

// Leaves the kept event text alone: the next `rewrite` finds the new title by its changed mark and
// writes the text again from that entry on.
void Playlist::rename(std::string_view path, const std::string& title) {
  auto l = inner_.lock();
  if (!l) return;
  for (auto& e : l->entries)
    if (e.path == path) e.title = title;
}

std::optional<View> Playlist::with(const std::function<void(Inner&)>& operation) {
  auto l = inner_.lock();
  if (!l) return std::nullopt;
  operation(*l);
  // The operation may have removed entries. With current 2 and only two entries left, current
  // becomes empty, so the view taken next keeps the rule of `Inner`.
  if (l->current && *l->current >= l->entries.size()) l->current.reset();
  return l->view();
}

namespace {

// A 64-bit mark of everything an entry writes, keyed afresh each run (so no name
// can be made to collide with another on purpose): the text is rewritten from the
// first entry whose mark differs, without keeping a copy of the entries sent.
std::uint64_t mark_of(const Entry& e, std::string& scratch) {
  // Made once, on first use. If libsodium fails to start, the exception leaves the key unset and
  // the next call tries again. Marks compare only within one run of the program.
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    crypto_shorthash_keygen(k.data());
    return k;
  }();
  scratch.clear();
  auto put = [&](const void* p, std::size_t n) { scratch.append(static_cast<const char*>(p), n); };
  // The lengths go in first so that the joined text is unambiguous: path "ab" with title "c" must
  // not give the same bytes as path "a" with title "bc".
  const std::uint64_t sizes[2] = {e.path.size(), e.title.size()};
  const auto source = static_cast<std::uint8_t>(e.source);
  put(sizes, sizeof sizes);
  put(&e.duration, sizeof e.duration);
  put(&source, 1);
  scratch += e.path;
  scratch += e.title;
  std::uint64_t out = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(scratch.data()),
                   scratch.size(), key.data());
  return out;
}

// `s` as a JSON string escaped to ASCII, byte for byte as `json::dump_ascii` writes
// it; text that is not well-formed UTF-8 is handed to that writer itself.
void append_ascii(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto u = [&](unsigned v) {
    const char t[6] = {'\\', 'u', hex[(v >> 12) & 15], hex[(v >> 8) & 15], hex[(v >> 4) & 15], hex[v & 15]};
    out.append(t, 6);
  };
  // Where this string begins in `out`, so that a bad sequence found halfway can be undone without
  // touching what was written before.
  const std::size_t start = out.size();
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      std::size_t j = i + 1;
      // Takes the whole run of characters that need no escape and copies it in one append.
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    const int length = names::utf8_sequence(s.substr(i));
    if (length <= 0) {
      // Drops the opening quote and all that was escaped so far; the fallback writes the whole
      // string again with its own quotes.
      out.resize(start);
      out += json::dump_ascii(Json(std::string(s)));
      return;
    }
    const auto n = static_cast<std::size_t>(length);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        unsigned v = n == 1 ? c : c & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (v <= 0xFFFF) {
          u(v);
        } else {
          // Above 0xFFFF a surrogate pair is needed. 0xD7C0 is 0xD800 less 0x40, which takes off
          // the 0x10000 offset in the same addition: 0x1F600 gives 0xD7C0 + 0x7D = 0xD83D and
          // 0xDC00 + 0x200 = 0xDE00.
          u(0xD7C0 + (v >> 10));
          u(0xDC00 + (v & 0x3FF));
        }
      }
    }
    i += n;
  }
  out += '"';
}

// One entry as `json::dump_ascii(to_json(e))` writes it, without the tree.
void append_entry(std::string& out, const Entry& e) {
  out += "{\"path\":";
  append_ascii(out, e.path);
  out += ",\"title\":";
  append_ascii(out, e.title);
  out += ",\"duration\":";
  // JSON has no form for infinity or NaN, so these become null.
  if (std::isfinite(e.duration)) {
    char number[64];
    out.append(number, nlohmann::detail::to_chars(number, number + sizeof number, e.duration));
  } else {
    out += "null";
  }
  out += ",\"source\":\"";
  out += source_name(e.source);
  out += "\"}";
}

}  // namespace

// Every entry is hashed on each call, but only those from the first difference on are written
// again. `marks[i]` and `ends[i]` describe entry i of the text, and `ends[i]` is the offset just
// after its closing brace.
void Playlist::rewrite(const Inner& in) {
  try {
    auto& s = sent_;
    const auto& now = in.entries;
    std::string scratch;
    std::vector<std::uint64_t> marks;
    marks.reserve(now.size());
    std::size_t same = 0;
    for (const auto& e : now) {
      marks.push_back(mark_of(e, scratch));
      // Counts the matching entries at the front only: `same` grows while all earlier ones
      // matched. Old A, B, C against new A, X, C stops at 1, so C is written again because its
      // place in the text may have moved.
      if (same == marks.size() - 1 && same < s.marks.size() && s.marks[same] == marks.back()) ++same;
    }
    // Cuts right after the last entry that stays, which also drops the old tail with `current`.
    const std::size_t keep = same ? s.ends[same - 1] : kHead.size();
    s.ends.resize(same);
    if (s.text && s.text.use_count() == 1) {
      // Every page and listener is done with the last text: this one goes over it,
      // with no new allocation and no copy of the entries that stayed.
      std::atomic_thread_fence(std::memory_order_acquire);
      s.text->resize(keep);
    } else {
      // A page still holds it. An earlier text that is free again takes the copy
      // into memory it already has; otherwise a new one.
      std::shared_ptr<std::string> fresh;
      for (auto& spare : s.spares)
        if (spare && spare.use_count() == 1) {
          // Reading the use count does not order memory by itself. The fence makes the last
          // holder's reads finish before the text is overwritten here.
          std::atomic_thread_fence(std::memory_order_acquire);
          fresh = std::move(spare);
          break;
        }
      if (!fresh) fresh = std::make_shared<std::string>();
      fresh->clear();
      // About what the text takes when it is ASCII: a long queue's text must not
      // reserve much more than it holds.
      std::size_t more = 32;
      for (std::size_t i = same; i < now.size(); ++i) more += now[i].path.size() + now[i].title.size() + 64;
      fresh->reserve(keep + more);
      // Copies from the old text, so this must come before that text is moved to the spares below.
      if (s.text)
        fresh->append(*s.text, 0, keep);
      else
        fresh->append(kHead);
      if (s.text) {
        // Taking a spare above left an empty slot, cleared here first. With both places filled,
        // the old text is not kept: the assignment below drops this reference and whoever still
        // holds it keeps it alive.
        std::erase(s.spares, nullptr);
        if (s.spares.size() < kSpares) s.spares.push_back(std::move(s.text));
      }
      s.text = std::move(fresh);
    }
    auto& text = *s.text;
    s.marks = std::move(marks);
    for (std::size_t i = same; i < now.size(); ++i) {
      // `ends` is empty only before the first entry. The offsets leave the comma out, so it is
      // written here also after an entry that was kept.
      if (!s.ends.empty()) text += ',';
      // Escaped to ASCII, which halves what every page has to take in.
      append_entry(text, now[i]);
      s.ends.push_back(text.size());
    }
    // Written on each call, so a change of `current` alone costs the hashing and this tail.
    text.append("],\"current\":").append(in.current ? std::to_string(*in.current) : std::string("null")).append(1, '}');
  } catch (...) {
    // The text may be half rebuilt: start afresh next time.
    sent_ = Sent{};
    throw;
  }
}

// `change` runs outside the try block, so what it throws reaches the caller and nothing is
// emitted. A failure to build the text is only logged: the queue stays changed and the answer is
// still true.
bool Playlist::change(shell::App& app, const std::function<void(Inner&)>& change, View* view) {
  auto order = this->order();
  auto l = inner_.lock();
  if (!l) return false;
  change(*l);
  if (l->current && *l->current >= l->entries.size()) l->current.reset();
  if (view) *view = l->view();
  try {
    // Written under the queue's lock, straight from its entries: no copy of them.
    rewrite(*l);
    // Entries are no longer needed once the text is built. The order lock, still held, keeps other
    // threads from rewriting `sent_` during the emit.
    l.raw().unlock();
    // Each payload is the whole queue: a page still busy with one needs only the newest.
    app.emit_framed(sent_.text, shell::App::Delivery::Latest);
  } catch (const std::exception& e) {
    QLOG_WARN(kTarget, "nie mogę rozgłosić zmiany listy: {}", std::string(e.what()));
  }
  return true;
}

// The caller shares the kept text rather than a copy. While it holds on to it, the next `rewrite`
// sees a second owner and builds into another string.
std::optional<Playlist::ViewText> Playlist::view_text() {
  {
    auto l = inner_.lock();
    if (!l) return std::nullopt;
    rewrite(*l);
  }
  // The length of the event name and its line break: 29 - 12 = 17, so the value starts at its
  // opening brace.
  const std::size_t head = kHead.size() - std::string_view("{\"entries\":[").size();
  return ViewText{sent_.text, head};
}

void Playlist::set_seed_source(SeedSource seed) {
  std::lock_guard l(seed_mutex_);
  // An empty function restores the clock, so `seed_` can always be called.
  seed_ = seed ? std::move(seed) : SeedSource(clock_seed);
}

SeedSource Playlist::seed_source() {
  std::lock_guard l(seed_mutex_);
  // Returns a copy, so the caller draws seeds without holding this mutex.
  return seed_;
}

// ---- JSON ----

std::string within(std::string_view segment, const std::string& error) {
  // Puts `segment` in front of a path already there: "... at `source`" inside "[3]" becomes "...
  // at `[3].source`", and that inside "entries" becomes "... at `entries[3].source`". No dot goes
  // before a bracket. The 5 skips the marker, and the closing backtick comes along with `inner`.
  auto pos = error.rfind(" at `");
  if (pos == std::string::npos) return error + " at `" + std::string(segment) + "`";
  std::string inner = error.substr(pos + 5);
  std::string sep = (!inner.empty() && inner.front() == '[') ? "" : ".";
  return error.substr(0, pos) + " at `" + std::string(segment) + sep + inner;
}

std::string_view source_name(Source s) { return s == Source::Youtube ? "youtube" : "local"; }

namespace {

// The ordered JSON type writes keys as they were inserted, so these assignments fix the order that
// `append_entry` follows.
Json entry_json(const Entry& e) {
  Json j = Json::object();
  j["path"] = e.path;
  j["title"] = e.title;
  j["duration"] = e.duration;
  j["source"] = std::string(source_name(e.source));
  return j;
}

Result<Source> read_source(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "local") return Source::Local;
    if (s == "youtube") return Source::Youtube;
    return fail("unknown variant " + json::dump(v) + ", expected `local` or `youtube`");
  }
  return fail("invalid type: " + json::kind_of(v) + ", expected `local` or `youtube`");
}

Result<std::string> read_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail("invalid type: " + json::kind_of(v) + ", expected a string");
}

Result<double> read_number(const Json& v) {
  // Whole numbers pass too: 180 is read as 180.0. A null is refused.
  if (v.is_number()) return v.get<double>();
  return fail("invalid type: " + json::kind_of(v) + ", expected f64");
}

// Stops at the first bad value, in the order the object holds its keys; missing fields are looked
// for only after all values were read. Without "source" the entry stays local.
Result<Entry> read_entry(const Json& v) {
  Entry e;
  if (v.is_object()) {
    bool has_path = false, has_title = false, has_duration = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (key == "path") {
        auto r = read_text(it.value());
        if (!r) return fail(within("path", r.error()));
        e.path = std::move(*r);
        has_path = true;
      } else if (key == "title") {
        auto r = read_text(it.value());
        if (!r) return fail(within("title", r.error()));
        e.title = std::move(*r);
        has_title = true;
      } else if (key == "duration") {
        auto r = read_number(it.value());
        if (!r) return fail(within("duration", r.error()));
        e.duration = *r;
        has_duration = true;
      } else if (key == "source") {
        auto r = read_source(it.value());
        if (!r) return fail(within("source", r.error()));
        e.source = *r;
      }
    }
    if (!has_path) return fail("missing field `path`");
    if (!has_title) return fail("missing field `title`");
    if (!has_duration) return fail("missing field `duration`");
    return e;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    // Checked before indexing, so elements 0 to 2 exist below and element 3 is read only when
    // there are four.
    if (n < 3 || n > 4)
      return fail("invalid length " + std::to_string(n) + ", expected struct Entry with 3 or 4 elements");
    auto path = read_text(v[0]);
    if (!path) return fail(within("[0]", path.error()));
    auto title = read_text(v[1]);
    if (!title) return fail(within("[1]", title.error()));
    auto duration = read_number(v[2]);
    if (!duration) return fail(within("[2]", duration.error()));
    e.path = std::move(*path);
    e.title = std::move(*title);
    e.duration = *duration;
    if (n == 4) {
      auto source = read_source(v[3]);
      if (!source) return fail(within("[3]", source.error()));
      e.source = *source;
    }
    return e;
  }
  return fail("invalid type: " + json::kind_of(v) + ", expected struct Entry");
}

}  // namespace

Json to_json(const Entry& e) { return entry_json(e); }

Json to_json(const View& v) {
  Json entries = Json::array();
  // Reaches the array inside the JSON value to reserve room once, so a long queue does not
  // reallocate as it grows.
  entries.get_ref<Json::array_t&>().reserve(v.entries.size());
  for (const auto& e : v.entries) entries.push_back(to_json(e));
  Json j = Json::object();
  j["entries"] = std::move(entries);
  // An unset `current` is written as null, not left out, so the key is present either way.
  j["current"] = v.current ? Json(*v.current) : Json();
  return j;
}

Json to_json(const Current& c) {
  Json j = Json::object();
  j["current"] = c.current ? Json(*c.current) : Json();
  j["path"] = c.path ? Json(*c.path) : Json();
  return j;
}

Result<Entry> entry_from_json(const Json& v) { return read_entry(v); }

}  // namespace quelp::playlist
