/*
 * Updates the secondary tags a file already carries, and adds none where they are missing: the
 * ID3v1 block and APE tag of an MP3, and the text items in a movie's user data. The ID3v1 block is
 * overwritten in place and the APE tag is left to TagLib on the same stream. The movie header is
 * rebuilt in memory, its chunk offsets are corrected, and it goes back in a single insert. Failed
 * writes show up in the stream's error(), not in the returned Status, so the caller needs both.
 */
#include "tags/other_tags.hpp"

#include <taglib/apetag.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mpegfile.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tags/primary.hpp"
#include "tags/quicktime.hpp"
#include "util/file_names.hpp"

namespace quelp::tags {
namespace {

using namespace quicktime;

constexpr const char* kLibraryRefused = "biblioteka znaczników odmówiła zapisu";

// ---- ID3v1 ----

void put_field(std::string& block, std::size_t at, std::size_t width, const std::string& bytes) {
  // Zeroing the full width first removes the rest of a longer old value. A value that fills the
  // width has no terminator.
  std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(at), width, '\0');
  std::copy_n(bytes.begin(), std::min(bytes.size(), width), block.begin() + static_cast<std::ptrdiff_t>(at));
}

// ---- QuickTime atoms ----

// The six items: artist, title, album, year, genre, track.
const std::array<std::string, 6> kItems = {"\251ART", "\251nam", "\251alb", "\251day", "\251gen", "\251trk"};

// The index also selects the entry in `values` and `done` in write_quicktime_user_data, so all
// three keep the same order; -1 means an atom to copy untouched.
int item_of(const std::string& name) {
  for (std::size_t i = 0; i < kItems.size(); ++i)
    if (name == kItems[i]) return static_cast<int>(i);
  return -1;
}

// A QuickTime text item: its first string's length and language, then the text.
bool is_text(std::string_view b, const Atom& a) {
  if (static_cast<unsigned char>(a.name[0]) != 0xa9 || a.size - a.header < 4) return false;
  // The four bytes are the length and the language: a string of 5 needs at least 9 bytes of body.
  return be(b, a.body(), 2) + 4 <= a.size - a.header;
}

constexpr std::uint16_t kUndetermined = 0x55c4;  // "und" packed: the text is UTF-8

// A language code below 0x400 (or 0x7fff) is a Macintosh one: the text is in
// Mac Roman, which ASCII is part of; anything else gets a UTF-8 language.
bool mac_language(std::uint16_t lang) { return lang < 0x400 || lang == 0x7fff; }

std::string text_item(const std::string& name, std::string_view value, std::uint16_t lang) {
  // A cleared field yields no atom at all, which removes the item.
  if (value.empty()) return {};
  if (mac_language(lang) && std::any_of(value.begin(), value.end(), [](char c) { return c & 0x80; }))
    lang = kUndetermined;
  // The length field has 16 bits, so longer text is cut at 65535 bytes, or a little earlier when
  // that would split a UTF-8 character.
  std::size_t len = std::min<std::size_t>(value.size(), 0xffff);
  while (len < value.size() && (static_cast<unsigned char>(value[len]) & 0xc0) == 0x80) --len;  // whole characters
  // 12 is the size, name, length and language (4 + 4 + 2 + 2): "abc" makes an atom of 15 bytes.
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
            // Checked by division, so a huge count cannot overflow, and before any entry is
            // touched: a 28-byte stco with an 8-byte header has room for 3 entries.
            if (count > (table.size - table.header - 8) / static_cast<std::uint64_t>(width))
              return fail("uszkodzona tablica fragmentów");
            for (std::uint64_t i = 0; i < count; ++i) {
              std::size_t at = table.body() + 8 + i * static_cast<std::uint64_t>(width);
              std::uint64_t v = be(moov, at, width);
              if (v < from) continue;
              // A negative delta wraps as unsigned and the sum wraps back: 1000 with a delta of
              // -20 gives 980.
              v += static_cast<std::uint64_t>(delta);
              if (width == 4 && v > 0xffffffffu) return fail("plik byłby za duży");
              put_be(moov, at, v, width);
            }
          }
  return {};
}

}  // namespace

// Expects the whole 128-byte block; bytes no field owns, such as most of the comment, stay as they
// were.
std::string id3v1_block(std::string b, const Tags& t) {
  auto text = [](std::string_view v) { return latin1(names::trim(v)).to8Bit(false); };
  put_field(b, 3, 30, text(t.title));
  put_field(b, 33, 30, text(t.artist));
  put_field(b, 63, 30, text(t.album));
  std::string digits;
  // Stops at the first character that is not a digit: "2019-05-01" gives "2019", "c. 1990" leaves
  // the year blank.
  for (char c : names::trim(t.year).substr(0, 4)) {
    if (c < '0' || c > '9') break;
    digits += c;
  }
  put_field(b, 93, 4, digits);
  unsigned track = leading_number(names::trim(t.track), 9);
  // A zero at 125 followed by a nonzero byte is what marks a 1.1 tag, so storing a track takes the
  // last two bytes of a 1.0 comment.
  if (track >= 1 && track <= 255) {
    b[125] = '\0';
    b[126] = static_cast<char>(track);
  } else if (b[125] == '\0') {
    b[126] = '\0';  // a 1.1 tag's track; in a 1.0 tag these bytes are the comment's
  }
  auto genre = names::trim(t.genre);
  // 255 stands for no genre, and is also what TagLib returns for a name outside its list.
  int index = genre.empty() ? 255 : TagLib::ID3v1::genreIndex(TagLib::String(std::string(genre), TagLib::String::UTF8));
  b[127] = static_cast<char>(index >= 0 && index <= 255 ? index : 255);
  return b;
}

Status write_mp3_others(FdStream& stream, const Tags& tags) {
  const long length = stream.length();
  if (length >= 128) {
    auto old = read_bytes(stream, static_cast<std::uint64_t>(length - 128), 128);
    if (old.size() == 128 && old.starts_with("TAG")) {
      auto block = id3v1_block(old, tags);
      // The block keeps its size, so nothing moves, and an unchanged one is not written.
      if (block != old) write_bytes(stream, static_cast<std::uint64_t>(length - 128), block);
    }
  }
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
  if (!file.isValid() || !file.hasAPETag()) return {};
  if (auto s = set_all(file.APETag(), tags); !s) return s;
  // Only the APE tag is saved; StripNone keeps the other tags and DoNotDuplicate stops TagLib from
  // copying values between them.
  if (!file.save(TagLib::MPEG::File::APE, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate))
    return fail(kLibraryRefused);
  return {};
}

Status write_quicktime_user_data(FdStream& stream, const Tags& tags) {
  auto atoms = top_level(stream);
  auto moov = first(atoms, "moov");
  if (moov == atoms.end()) return {};
  if (moov->size > kTagReadBytes) return fail("nagłówek filmu jest za duży");
  std::string m = read_bytes(stream, moov->at, moov->size);
  // A partial header must not be rebuilt, as the insert below would replace the whole atom with
  // it.
  if (m.size() != moov->size) return fail("nie mogę odczytać nagłówka filmu");
  Atom root = *moov;
  root.at = 0;  // offsets into `m` from here on
  auto udtas = named(m, root, "udta");
  if (udtas.empty()) return {};
  const Atom udta = udtas.front();

  std::uint64_t rest = 0;
  auto items = children(m, udta.body(), udta.end(), &rest);
  // User data without a single text item is left alone rather than given new ones.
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
    // An existing text item keeps its language code, unless text_item has to switch it for
    // non-ASCII text.
    auto lang = is_text(m, a) ? static_cast<std::uint16_t>(be(m, a.body() + 2, 2)) : kUndetermined;
    body += text_item(a.name, values[static_cast<std::size_t>(k)], lang);
  }
  for (std::size_t k = 0; k < kItems.size(); ++k)
    if (!done[k]) body += text_item(kItems[k], values[k], kUndetermined);
  // Whatever follows the last item is carried over byte for byte.
  body += m.substr(rest, udta.end() - rest);

  if (udta.header == 8 && 8 + body.size() > 0xffffffffu) return fail("nagłówek filmu byłby za duży");
  std::string fresh = udta.header == 16 ? be_bytes(1, 4) + "udta" + be_bytes(16 + body.size(), 8)
                                        : be_bytes(8 + body.size(), 4) + "udta";
  fresh += body;
  // Equal bytes mean there is nothing to write.
  if (fresh == m.substr(udta.at, udta.size)) return {};

  const auto delta = static_cast<std::int64_t>(fresh.size()) - static_cast<std::int64_t>(udta.size);
  m = m.substr(0, udta.at) + fresh + m.substr(udta.end());
  // The size goes back in the form the header already has: 64 bits at offset 8, or 32 bits at the
  // start.
  if (moov->header == 16)
    put_be(m, 8, m.size(), 8);
  else if (m.size() > 0xffffffffu)
    return fail("nagłówek filmu byłby za duży");
  else
    put_be(m, 0, m.size(), 4);
  // The walk over the chunk tables starts from root, which has to span the rebuilt header.
  root.size = m.size();

  // The data after the movie moves by `delta`.
  const std::uint64_t moved_from = moov->end();
  if (delta != 0)
    if (auto s = shift_chunk_offsets(m, root, moved_from, delta); !s) return s;
  // The only write, placed last so that every refusal above leaves the file untouched.
  stream.insert(TagLib::ByteVector(m.data(), static_cast<unsigned>(m.size())), static_cast<unsigned long>(moov->at),
                static_cast<unsigned long>(moov->size));
  return {};
}

}  // namespace quelp::tags
