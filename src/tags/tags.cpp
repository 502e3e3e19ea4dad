// Reading tags, the entry title and the lyrics item.
#include "tags/tags.hpp"

#include <fmt/format.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include "tags/container.hpp"
#include "tags/fd_stream.hpp"
#include "tags/primary.hpp"
#include "util/file_names.hpp"

namespace quelp::tags {
namespace {

// Keys in the order of the pointers in field(): from_json uses one index for both, so a change to
// either list must be made in the other.
constexpr const char* kFields[] = {"artist", "title", "album", "year", "genre", "track"};

// The pointer leads into `t` and lives no longer than it; `i` is not checked and must be below 6.
std::string* field(Tags& t, std::size_t i) {
  std::string* all[] = {&t.artist, &t.title, &t.album, &t.year, &t.genre, &t.track};
  return all[i];
}

// The true asks TagLib for UTF-8; without it the bytes would be Latin-1.
std::string text(const TagLib::String& s) { return s.to8Bit(true); }

// TagLib gives 0 for a missing number, so 0 becomes the empty text and 7 becomes "7".
std::string number(unsigned n) { return n ? std::to_string(n) : std::string(); }

Tags from_tag(const TagLib::Tag& tag) {
  Tags t;
  t.artist = text(tag.artist());
  t.title = text(tag.title());
  t.album = text(tag.album());
  t.year = number(year_of(tag));
  t.genre = text(tag.genre());
  t.track = number(tag.track());
  return t;
}

}  // namespace

ipc::Json to_json(const Tags& t) {
  return ipc::Json{{"artist", t.artist}, {"title", t.title}, {"album", t.album},
                   {"year", t.year},     {"genre", t.genre}, {"track", t.track}};
}

void PrintTo(const Tags& tags, std::ostream* out) { *out << json::dump(to_json(tags)); }

Result<Tags> from_json(const ipc::Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::kind_of(value) + ", expected struct Tags");
  Tags t;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    auto it = value.find(kFields[i]);
    if (it == value.end()) continue;
    auto s = json::as_string(*it);
    if (!s) return fail(s.error());
    *field(t, i) = std::move(*s);
  }
  return t;
}

Tags read(const std::string& path) {
  try {
    if (container::serves(path)) {
      auto found = container::read_pairs(path);
      return container::pick(found.segment, found.streams);
    }
    auto fd = FdStream::open_regular(path);
    if (!fd) return {};
    FdStream stream(*fd, path, false);
    // The limits must be set before FileRef, whose constructor already parses the stream.
    stream.limit_reads(kTagReadBytes, kTagSmallReadBytes);
    // The false skips the audio properties. FileRef does not own the stream, so the stream is
    // declared first and outlives it.
    TagLib::FileRef ref(&stream, false);
    if (ref.isNull()) return {};
    // The tag belongs to `ref`; from_tag copies the texts out before both go.
    const TagLib::Tag* tag = shown_tag(ref.file());
    return tag ? from_tag(*tag) : Tags{};
  } catch (...) {
    return {};  // a file that makes the reader fail reads as untagged
  }
}

std::string label(const Tags& tags, std::string_view path) {
  auto title = names::trim(tags.title);
  if (title.empty()) {
    auto stem = names::file_stem(path);
    // A file name may hold any bytes, so bad UTF-8 is replaced here. A path such as "/" has no
    // stem and is shown whole.
    return names::lossy_utf8(stem ? std::string_view(*stem) : path);
  }
  auto artist = names::trim(tags.artist);
  if (!artist.empty()) return fmt::format("{} \u2014 {}", artist, title);
  return std::string(title);
}

std::optional<std::string> lyrics(const std::string& path) {
  try {
    if (container::serves(path)) return std::nullopt;
    auto fd = FdStream::open_regular(path);
    if (!fd) return std::nullopt;
    FdStream stream(*fd, path, false);
    stream.limit_reads(kTagReadBytes, kTagSmallReadBytes);
    TagLib::FileRef ref(&stream, false);
    if (ref.isNull()) return std::nullopt;
    const TagLib::Tag* tag = shown_tag(ref.file());
    if (!tag) return std::nullopt;
    auto props = properties_of(tag);
    auto it = props.find("LYRICS");
    if (it == props.end()) {
      // ID3v2 names lyrics with a description "LYRICS:<description>".
      for (it = props.begin(); it != props.end(); ++it)
        if (it->first.startsWith("LYRICS:")) break;
    }
    if (it == props.end()) return std::nullopt;
    // Only the first value is used. An empty list still gives a present, empty text, unlike the
    // missing key above.
    return it->second.isEmpty() ? std::string() : text(it->second.front());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quelp::tags
