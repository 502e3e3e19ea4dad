/*
 * Names a track's cache directory and reads its analysis back only when meta.json and the stem
 * files beside it agree. A caller first turns track and engine into a key: key_text joins path,
 * size, modification time and engine, and key hashes that text. load then takes the key, reads
 * meta.json, has analysis_from turn it into an Analysis, and compares each listed stem file with
 * the frame count. The JSON conversions sit in protocol::cache_detail because the wire format
 * carries the same record. Nothing is remembered between calls, and read failures come back as
 * nullopt.
 */
#include "quelp_shared/cache.hpp"

#include "quelp_shared/json.hpp"
#include "quelp_shared/small_file.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <system_error>

namespace quelp_shared {
namespace protocol::cache_detail {

using quelp::json::Json;

// An absent member and a null one both leave `parent` or `hz` unset, but a value of the wrong type
// rejects the whole stem: an hz of -1 or 44.1 gives nullopt, not a stem without hz.
std::optional<StemDef> stem_from(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  StemDef s;
  auto id = v.find("id"), kind = v.find("kind");
  if (id == v.end() || !id->is_string() || kind == v.end() || !kind->is_string()) return std::nullopt;
  s.id = id->get<std::string>();
  s.kind = kind->get<std::string>();
  if (auto p = v.find("parent"); p != v.end() && !p->is_null()) {
    if (!p->is_string()) return std::nullopt;
    s.parent = p->get<std::string>();
  }
  if (auto h = v.find("hz"); h != v.end() && !h->is_null()) {
    auto hz = quelp::json::as_u32(*h);
    if (!hz) return std::nullopt;
    s.hz = *hz;
  }
  return s;
}

// All or nothing: one missing or mistyped field, or one bad stem, refuses the whole record.
// Members with other names are ignored, so a record may carry extra ones.
std::optional<cache::Analysis> analysis_from(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  cache::Analysis a;
  auto text = [&](const char* k, std::string& out) {
    auto it = v.find(k);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto u64 = [&](const char* k, std::uint64_t& out) {
    auto it = v.find(k);
    if (it == v.end()) return false;
    auto n = quelp::json::as_u64(*it);
    if (!n) return false;
    out = *n;
    return true;
  };
  if (!text("engine", a.engine) || !text("path", a.path)) return std::nullopt;
  auto rate = v.find("sample_rate");
  if (rate == v.end()) return std::nullopt;
  auto r = quelp::json::as_u32(*rate);
  if (!r) return std::nullopt;
  a.sample_rate = *r;
  if (!u64("frames", a.frames) || !u64("created", a.created) || !u64("bytes", a.bytes)) return std::nullopt;
  auto stems = v.find("stems");
  if (stems == v.end() || !stems->is_array()) return std::nullopt;
  for (const auto& s : *stems) {
    auto def = stem_from(s);
    if (!def) return std::nullopt;
    a.stems.push_back(std::move(*def));
  }
  // `generation` may be absent and then stays empty, which stem_path reads as files lying directly
  // in the key directory. If it is there it must be a string; null is refused here, unlike a
  // stem's parent.
  if (v.contains("generation") && !text("generation", a.generation)) return std::nullopt;
  return a;
}

Json analysis_to(const cache::Analysis& a) {
  Json j = Json::object();
  j["engine"] = a.engine;
  j["path"] = a.path;
  j["sample_rate"] = a.sample_rate;
  j["frames"] = a.frames;
  Json stems = Json::array();
  for (const auto& s : a.stems) {
    Json o = Json::object();
    o["id"] = s.id;
    o["kind"] = s.kind;
    // Unset optionals are left out rather than written as null; stem_from reads both forms the
    // same way.
    if (s.parent) o["parent"] = *s.parent;
    if (s.hz) o["hz"] = *s.hz;
    stems.push_back(std::move(o));
  }
  j["stems"] = std::move(stems);
  j["created"] = a.created;
  j["bytes"] = a.bytes;
  j["generation"] = a.generation;
  return j;
}

}  // namespace protocol::cache_detail

namespace cache {

namespace fs = std::filesystem;

// Also used on keys by load and clear, which refuse the empty one themselves. A name with a slash,
// or one of the two dot names, would lead to another directory, and a NUL would cut the path short
// in system calls.
bool valid_generation(std::string_view g) {
  if (g.empty()) return true;
  if (g == "." || g == "..") return false;
  return g.find('/') == std::string_view::npos && g.find('\0') == std::string_view::npos;
}

std::optional<Analysis> read_analysis(std::string_view text) {
  auto parsed = quelp::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  return protocol::cache_detail::analysis_from(*parsed);
}

std::string write_analysis(const Analysis& analysis) {
  return quelp::json::dump(protocol::cache_detail::analysis_to(analysis));
}

std::optional<std::string> key_text(const fs::path& track, std::string_view engine) {
  struct stat st;
  if (::stat(track.c_str(), &st) != 0) return std::nullopt;
  // A time before 1970 has no key; the cast to unsigned below would turn it into a huge number.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // 128 bits because seconds times 10^9 can pass 64 bits for far-off times. 5 s and 7 ns give
  // 5000000007.
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  std::string digits;
  // std::to_string takes no 128-bit integer, so the digits are made here, last one first. The test
  // comes after the body so that zero gives "0" and not an empty field.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  } while (ns);
  // Any change to this layout or its prefix changes every key, and directories made under the old
  // keys are no longer found.
  return "v2|" + utf8_lossy(track.native()) + "|" + std::to_string(static_cast<std::uint64_t>(st.st_size)) +
         "|" + digits + "|" + std::string(engine);
}

std::optional<std::string> key(const fs::path& track, std::string_view engine) {
  auto text = key_text(track, engine);
  if (!text) return std::nullopt;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text->data()), text->size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Only the first 12 bytes of the digest are used, giving 24 hex digits. The high half of a byte
  // goes first: 0xA7 becomes "a7".
  for (int i = 0; i < 12; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

fs::path stem_path(const fs::path& cache_dir, std::string_view key, std::string_view generation,
                   std::size_t index) {
  fs::path p = cache_dir / std::string(key);
  if (!generation.empty()) p /= std::string(generation);
  return p / ("stem-" + std::to_string(index) + ".pcm");
}

std::optional<Analysis> load(const fs::path& cache_dir, std::string_view key) {
  if (key.empty() || !valid_generation(key)) return std::nullopt;
  // Read bounded: whatever lies in the cache folder (a FIFO, a huge file) must not
  // hold up a status or a track load.
  auto text = read_small_file(cache_dir / std::string(key) / "meta.json", kMaxMetaBytes);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  auto a = read_analysis(*text);
  // The generation comes from the file itself, so it is checked before it becomes part of a path.
  if (!a || !valid_generation(a->generation)) return std::nullopt;
  for (std::size_t i = 0; i < a->stems.size(); ++i) {
    struct stat st;
    if (::stat(stem_path(cache_dir, key, a->generation, i).c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // A frame is two 16-bit samples, 4 bytes: 1000 frames need a file of exactly 4000 bytes. A
    // stem cut short or too long makes the whole analysis count as absent.
    if (static_cast<std::uint64_t>(st.st_size) != a->frames * 4u) return std::nullopt;
  }
  return a;
}

std::uint64_t size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st;
    // lstat counts a symbolic link as itself and never enters its target, so a link back to a
    // parent cannot make the recursion endless. An entry that vanished meanwhile is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += size(it->path());
    else total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// No key means the whole cache directory, while an empty or invalid key removes nothing. Removal
// errors are dropped, so a caller cannot tell from this call whether files remain.
void clear(const fs::path& cache_dir, std::optional<std::string_view> key) {
  std::error_code ec;
  if (key) {
    // A key is one plain name; anything else would reach outside the cache.
    if (!key->empty() && valid_generation(*key)) fs::remove_all(cache_dir / std::string(*key), ec);
  }
  else fs::remove_all(cache_dir, ec);
}

}  // namespace cache
}  // namespace quelp_shared
