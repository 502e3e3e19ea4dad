#include "tags/other_tags.hpp"

#include <taglib/apetag.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mpegfile.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tags/primary.hpp"
#include "util/file_names.hpp"

namespace quelp::tags {
namespace {

constexpr const char* kLibraryRefused = "biblioteka znaczników odmówiła zapisu";

// ---- ID3v1 ----

void put_field(std::string& block, std::size_t at, std::size_t width, const std::string& bytes) {
  std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(at), width, '\0');
  std::copy_n(bytes.begin(), std::min(bytes.size(), width), block.begin() + static_cast<std::ptrdiff_t>(at));
}

// ---- QuickTime atoms ----

std::uint64_t be(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

void put_be(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
}

std::string be_bytes(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  put_be(out, 0, v, bytes);
  return out;
}

struct Atom {
  std::uint64_t at = 0;    // of its header
  std::uint64_t size = 0;  // header included
  std::uint64_t header = 8;
  std::string name;
  std::uint64_t end() const { return at + size; }
  std::uint64_t body() const { return at + header; }
};

// The atom whose header is `head` (at least 16 bytes, fewer at the very end),
// at `at` in a span ending at `end`; nothing when it does not fit there.
std::optional<Atom> atom_from(std::string_view head, std::uint64_t at, std::uint64_t end) {
  if (head.size() < 8 || end - at < 8) return std::nullopt;
  Atom a;
  a.at = at;
  a.name = std::string(head.substr(4, 4));
  a.size = be(head, 0, 4);
  if (a.size == 1) {
    if (head.size() < 16) return std::nullopt;
    a.size = be(head, 8, 8);
    a.header = 16;
  } else if (a.size == 0) {
    a.size = end - at;  // up to the end
  }
  if (a.size < a.header || a.size > end - at) return std::nullopt;
  return a;
}

// The atoms in [begin, end) of `b`, up to the first that does not fit (the
// rest, often four zero bytes closing a user data list, starts at `*rest`).
std::vector<Atom> children(std::string_view b, std::uint64_t begin, std::uint64_t end,
                           std::uint64_t* rest = nullptr) {
  std::vector<Atom> out;
  std::uint64_t at = begin;
  while (at < end) {
    auto a = atom_from(b.substr(at, std::min<std::uint64_t>(16, end - at)), at, end);
    if (!a) break;
    out.push_back(*a);
    at = a->end();
  }
  if (rest) *rest = at;
  return out;
}

std::vector<Atom> named(std::string_view b, const Atom& parent, std::string_view name) {
  std::vector<Atom> out;
  for (auto& a : children(b, parent.body(), parent.end()))
    if (a.name == name) out.push_back(a);
  return out;
}

// The six items: artist, title, album, year, genre, track.
const std::array<std::string, 6> kItems = {"\251ART", "\251nam", "\251alb", "\251day", "\251gen", "\251trk"};

int item_of(const std::string& name) {
  for (std::size_t i = 0; i < kItems.size(); ++i)
    if (name == kItems[i]) return static_cast<int>(i);
  return -1;
}

// A QuickTime text item: its first string's length and language, then the text.
bool is_text(std::string_view b, const Atom& a) {
  if (static_cast<unsigned char>(a.name[0]) != 0xa9 || a.size - a.header < 4) return false;
  return be(b, a.body(), 2) + 4 <= a.size - a.header;
}

constexpr std::uint16_t kUndetermined = 0x55c4;  // "und" packed: the text is UTF-8

// A language code below 0x400 (or 0x7fff) is a Macintosh one: the text is in
// Mac Roman, which ASCII is part of; anything else gets a UTF-8 language.
bool mac_language(std::uint16_t lang) { return lang < 0x400 || lang == 0x7fff; }

std::string text_item(const std::string& name, std::string_view value, std::uint16_t lang) {
  if (value.empty()) return {};
  if (mac_language(lang) && std::any_of(value.begin(), value.end(), [](char c) { return c & 0x80; }))
    lang = kUndetermined;
  std::size_t len = std::min<std::size_t>(value.size(), 0xffff);
  while (len < value.size() && (static_cast<unsigned char>(value[len]) & 0xc0) == 0x80) --len;  // whole characters
  return be_bytes(12 + len, 4) + name + be_bytes(len, 2) + be_bytes(lang, 2) + std::string(value.substr(0, len));
}

// Chunk offsets at or past `from` move by `delta`.
Status shift_chunk_offsets(std::string& moov, const Atom& root, std::uint64_t from, std::int64_t delta) {
  for (auto& trak : named(moov, root, "trak"))
    for (auto& mdia : named(moov, trak, "mdia"))
      for (auto& minf : named(moov, mdia, "minf"))
        for (auto& stbl : named(moov, minf, "stbl"))
          for (auto& table : children(moov, stbl.body(), stbl.end())) {
            int width = table.name == "stco" ? 4 : table.name == "co64" ? 8 : 0;
            if (!width || table.size - table.header < 8) continue;
            std::uint64_t count = be(moov, table.body() + 4, 4);
            if (count > (table.size - table.header - 8) / static_cast<std::uint64_t>(width))
              return fail("uszkodzona tablica fragmentów");
            for (std::uint64_t i = 0; i < count; ++i) {
              std::size_t at = table.body() + 8 + i * static_cast<std::uint64_t>(width);
              std::uint64_t v = be(moov, at, width);
              if (v < from) continue;
              v += static_cast<std::uint64_t>(delta);
              if (width == 4 && v > 0xffffffffu) return fail("plik byłby za duży");
              put_be(moov, at, v, width);
            }
          }
  return {};
}

std::string read_at(FdStream& stream, std::uint64_t at, std::uint64_t n) {
  stream.seek(static_cast<long>(at));
  auto v = stream.readBlock(static_cast<unsigned long>(n));
  return std::string(v.data(), v.size());
}

void write_at(FdStream& stream, std::uint64_t at, const std::string& bytes) {
  stream.seek(static_cast<long>(at));
  stream.writeBlock(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
}

}  // namespace

std::string id3v1_block(std::string b, const Tags& t) {
  auto text = [](std::string_view v) { return latin1(names::trim(v)).to8Bit(false); };
  put_field(b, 3, 30, text(t.title));
  put_field(b, 33, 30, text(t.artist));
  put_field(b, 63, 30, text(t.album));
  std::string digits;
  for (char c : names::trim(t.year).substr(0, 4)) {
    if (c < '0' || c > '9') break;
    digits += c;
  }
  put_field(b, 93, 4, digits);
  unsigned track = leading_number(names::trim(t.track), 9);
  if (track >= 1 && track <= 255) {
    b[125] = '\0';
    b[126] = static_cast<char>(track);
  } else if (b[125] == '\0') {
    b[126] = '\0';  // a 1.1 tag's track; in a 1.0 tag these bytes are the comment's
  }
  auto genre = names::trim(t.genre);
  int index = genre.empty() ? 255 : TagLib::ID3v1::genreIndex(TagLib::String(std::string(genre), TagLib::String::UTF8));
  b[127] = static_cast<char>(index >= 0 && index <= 255 ? index : 255);
  return b;
}

Status write_mp3_others(FdStream& stream, const Tags& tags) {
  const long length = stream.length();
  if (length >= 128) {
    auto old = read_at(stream, static_cast<std::uint64_t>(length - 128), 128);
    if (old.size() == 128 && old.starts_with("TAG")) {
      auto block = id3v1_block(old, tags);
      if (block != old) write_at(stream, static_cast<std::uint64_t>(length - 128), block);
    }
  }
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
  if (!file.isValid() || !file.hasAPETag()) return {};
  if (auto s = set_all(file.APETag(), tags); !s) return s;
  if (!file.save(TagLib::MPEG::File::APE, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate))
    return fail(kLibraryRefused);
  return {};
}

Status write_quicktime_user_data(FdStream& stream, const Tags& tags) {
  const auto length = static_cast<std::uint64_t>(stream.length());
  std::optional<Atom> moov;
  std::vector<std::uint64_t> fragments;  // where the fragments after the movie start
  for (std::uint64_t at = 0; at + 8 <= length;) {
    auto a = atom_from(read_at(stream, at, 16), at, length);
    if (!a) break;
    if (a->name == "moov" && !moov)
      moov = a;
    else if (a->name == "moof" && moov)
      fragments.push_back(at);
    at = a->end();
  }
  if (!moov) return {};
  if (moov->size > kTagReadBytes) return fail("nagłówek filmu jest za duży");
  std::string m = read_at(stream, moov->at, moov->size);
  if (m.size() != moov->size) return fail("nie mogę odczytać nagłówka filmu");
  Atom root = *moov;
  root.at = 0;  // offsets into `m` from here on
  auto udtas = named(m, root, "udta");
  if (udtas.empty()) return {};
  const Atom udta = udtas.front();

  std::uint64_t rest = 0;
  auto items = children(m, udta.body(), udta.end(), &rest);
  if (std::none_of(items.begin(), items.end(), [&](const Atom& a) { return is_text(m, a); })) return {};

  const std::array<std::string_view, 6> values = {names::trim(tags.artist), names::trim(tags.title),
                                                  names::trim(tags.album),  names::trim(tags.year),
                                                  names::trim(tags.genre),  names::trim(tags.track)};
  std::string body;
  std::array<bool, 6> done{};
  for (auto& a : items) {
    int k = item_of(a.name);
    if (k < 0) {
      body += m.substr(a.at, a.size);
      continue;
    }
    if (done[static_cast<std::size_t>(k)]) continue;  // one string per item, the new one
    done[static_cast<std::size_t>(k)] = true;
    auto lang = is_text(m, a) ? static_cast<std::uint16_t>(be(m, a.body() + 2, 2)) : kUndetermined;
    body += text_item(a.name, values[static_cast<std::size_t>(k)], lang);
  }
  for (std::size_t k = 0; k < kItems.size(); ++k)
    if (!done[k]) body += text_item(kItems[k], values[k], kUndetermined);
  body += m.substr(rest, udta.end() - rest);

  if (udta.header == 8 && 8 + body.size() > 0xffffffffu) return fail("nagłówek filmu byłby za duży");
  std::string fresh = udta.header == 16 ? be_bytes(1, 4) + "udta" + be_bytes(16 + body.size(), 8)
                                        : be_bytes(8 + body.size(), 4) + "udta";
  fresh += body;
  if (fresh == m.substr(udta.at, udta.size)) return {};

  const auto delta = static_cast<std::int64_t>(fresh.size()) - static_cast<std::int64_t>(udta.size);
  m = m.substr(0, udta.at) + fresh + m.substr(udta.end());
  if (moov->header == 16)
    put_be(m, 8, m.size(), 8);
  else if (m.size() > 0xffffffffu)
    return fail("nagłówek filmu byłby za duży");
  else
    put_be(m, 0, m.size(), 4);
  root.size = m.size();

  // The data after the movie moves by `delta`.
  const std::uint64_t moved_from = moov->end();
  if (delta != 0)
    if (auto s = shift_chunk_offsets(m, root, moved_from, delta); !s) return s;
  stream.insert(TagLib::ByteVector(m.data(), static_cast<unsigned>(m.size())), static_cast<unsigned long>(moov->at),
                static_cast<unsigned long>(moov->size));
  if (delta == 0) return {};

  // Fragments that name their data by a file offset (the base data offset of
  // their track fragment header).
  const auto new_length = static_cast<std::uint64_t>(stream.length());
  for (std::uint64_t old_at : fragments) {
    const std::uint64_t at = old_at + static_cast<std::uint64_t>(delta);
    auto head = atom_from(read_at(stream, at, 16), at, new_length);
    if (!head || head->size > kTagSmallReadBytes) continue;
    std::string f = read_at(stream, at, head->size);
    if (f.size() != head->size) continue;
    Atom moof = *head;
    moof.at = 0;
    for (auto& traf : named(f, moof, "traf"))
      for (auto& tfhd : named(f, traf, "tfhd")) {
        if (tfhd.size - tfhd.header < 16 || !(be(f, tfhd.body(), 4) & 0x1)) continue;
        std::uint64_t base = be(f, tfhd.body() + 8, 8);
        if (base < moved_from) continue;
        write_at(stream, at + tfhd.body() + 8, be_bytes(base + static_cast<std::uint64_t>(delta), 8));
      }
  }
  return {};
}

}  // namespace quelp::tags
