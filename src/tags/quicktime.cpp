/*
 * Finds the atoms of a QuickTime or MP4 file and repairs the file offsets that a resized movie
 * header would leave wrong. `layout_of` has to run before the header changes: it records where
 * each offset field lies, its value and whether its target is behind the movie. `keep_offsets`
 * then takes that record after the write and stores each value anew, moved by the change in size.
 * The parsing in between works on an atom read into memory, so positions there count from the
 * atom's first byte and the atom's place in the file is added back.
 */
#include "tags/quicktime.hpp"

#include <algorithm>

namespace quelp::tags::quicktime {
namespace {

// An index or fragment header: far more than any real one needs.
constexpr std::uint64_t kIndexBytes = kTagSmallReadBytes;

// The whole of a top-level atom that holds offsets.
Result<std::string> contents(FdStream& stream, const Atom& a) {
  // Checked before reading, so a damaged size cannot ask for a huge buffer.
  if (a.size > kIndexBytes)
    return fail(a.name == "moof" ? "nagłówek fragmentu filmu jest za duży" : "indeks fragmentów filmu jest za duży");
  auto b = read_bytes(stream, a.at, a.size);
  if (b.size() != a.size) return fail("nie mogę odczytać nagłówka fragmentu filmu");
  return b;
}

// The base data offsets of a fragment's track headers.
void fragment_offsets(const std::string& b, const Atom& moof, const Atom& movie, std::vector<Offset>& out) {
  // `b` starts at the atom itself, so the copy is placed at 0 for the walk. For a moof at 5000 and
  // a tfhd body at 40 in `b`, the field recorded below is at 5000 + 40 + 8 = 5048.
  Atom root = moof;
  root.at = 0;
  for (auto& traf : named(b, root, "traf"))
    for (auto& tfhd : named(b, traf, "tfhd")) {
      // The base data offset is optional: bit 0 of the flags says it is there, after four bytes of
      // version and flags and four of track ID. The size test comes first so that the reads stay
      // inside the atom.
      if (tfhd.size - tfhd.header < 16 || !(be(b, tfhd.body(), 4) & 0x1)) continue;
      auto value = be(b, tfhd.body() + 8, 8);
      out.push_back({moof.at + tfhd.body() + 8, 8, value, value >= movie.end()});
    }
}

// The fragment positions in the fragment index.
Status index_offsets(const std::string& b, const Atom& mfra, const Atom& movie, std::vector<Offset>& out) {
  Atom root = mfra;
  root.at = 0;
  for (auto& tfra : named(b, root, "tfra")) {
    const std::uint64_t body = tfra.size - tfra.header;
    if (body < 16) return fail("uszkodzony indeks fragmentów filmu");
    const int width = b[tfra.body()] == 1 ? 8 : 4;
    // Three two-bit codes give the widths of the entry's last three numbers, each stored as the
    // width less one, hence the + 3. With 4-byte fields and all codes 0 an entry takes 8 + 0 + 3 =
    // 11 bytes.
    const auto sizes = be(b, tfra.body() + 8, 4);
    const std::uint64_t entry =
        2 * static_cast<std::uint64_t>(width) + ((sizes >> 4) & 3) + ((sizes >> 2) & 3) + (sizes & 3) + 3;
    const auto count = be(b, tfra.body() + 12, 4);
    // The count must fit what follows the 16 fixed bytes, or the loop would read past the buffer:
    // a 38-byte body has room for (38 - 16) / 11 = 2 entries of 11 bytes.
    if (count > (body - 16) / entry) return fail("uszkodzony indeks fragmentów filmu");
    for (std::uint64_t i = 0; i < count; ++i) {
      // Each entry starts with a time of `width` bytes; the fragment's position comes after it.
      const std::uint64_t at = tfra.body() + 16 + i * entry + static_cast<std::uint64_t>(width);
      auto value = be(b, at, width);
      out.push_back({mfra.at + at, width, value, value >= movie.end()});
    }
  }
  return {};
}

// A segment index names its fragments by their distance from its own end.
// Behind the movie that distance stays; before it, it spans the movie.
Status segment_offsets(const std::string& b, const Atom& sidx, const Atom& movie, std::vector<Offset>& out) {
  const std::uint64_t body = sidx.size - sidx.header;
  if (body < 4) return fail("uszkodzony indeks segmentów filmu");
  const int width = b[sidx.header] == 0 ? 4 : 8;
  // The 12 bytes are version and flags, reference ID and timescale; a time of `width` bytes
  // follows. With an 8-byte header and width 4 the first offset is at 24, the count at 30 and the
  // references at 32.
  const std::uint64_t first_at = sidx.header + 12 + static_cast<std::uint64_t>(width);
  if (body < 12 + 2 * static_cast<std::uint64_t>(width) + 4) return fail("uszkodzony indeks segmentów filmu");
  const auto count = be(b, first_at + static_cast<std::uint64_t>(width) + 2, 2);
  const std::uint64_t refs = first_at + static_cast<std::uint64_t>(width) + 4;
  if (refs + 12 * count > sidx.size) return fail("uszkodzony indeks segmentów filmu");
  if (sidx.end() > movie.at) return {};
  const auto first_offset = be(b, first_at, width);
  std::uint64_t start = sidx.end() + first_offset;
  std::uint64_t end = start;
  // The top bit of each reference is its type, so it is masked off the size.
  for (std::uint64_t i = 0; i < count; ++i) end += be(b, refs + 12 * i, 4) & 0x7fffffff;
  const bool spans = start <= movie.at && movie.at < end;
  const bool inside = start > movie.at && start < movie.end();
  if (spans || inside) return fail("indeks segmentów obejmuje nagłówek filmu");
  // The stored value is a distance, not a position, so whether it follows is decided from `start`.
  // An index ending at 144 before a movie at 144 to 1144, with distance 1000, starts at 1144; a
  // movie 50 bytes larger makes it 1050. References that end before the movie need no change.
  if (start >= movie.end()) out.push_back({sidx.at + first_at, width, first_offset, true});
  return {};
}

}  // namespace

std::uint64_t be(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // Without the cast a byte above 0x7f could be sign-extended and spoil the higher bits. The
  // caller makes sure that `bytes` bytes exist at `at`.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

void put_be(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  // Bits that do not fit in `bytes` are dropped silently, so the range has to be checked before,
  // as `keep_offsets` does.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
}

std::string be_bytes(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  put_be(out, 0, v, bytes);
  return out;
}

std::optional<Atom> atom_from(std::string_view head, std::uint64_t at, std::uint64_t end) {
  if (head.size() < 8 || end - at < 8) return std::nullopt;
  Atom a;
  a.at = at;
  a.name = std::string(head.substr(4, 4));
  a.size = be(head, 0, 4);
  // A size of 1 means the real one is a 64-bit number after the name, which makes the header 16
  // bytes.
  if (a.size == 1) {
    if (head.size() < 16) return std::nullopt;
    a.size = be(head, 8, 8);
    a.header = 16;
  } else if (a.size == 0) {
    a.size = end - at;  // up to the end
  }
  // Compared with `end - at` because `at + a.size` could overflow on a damaged size. Refusing a
  // size below the header also keeps the walks moving forward, at least 8 bytes per atom.
  if (a.size < a.header || a.size > end - at) return std::nullopt;
  return a;
}

std::vector<Atom> children(std::string_view b, std::uint64_t begin, std::uint64_t end, std::uint64_t* rest) {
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

std::vector<Atom>::const_iterator first(const std::vector<Atom>& atoms, std::string_view name) {
  // The iterator points into `atoms`, which must outlive it.
  return std::find_if(atoms.begin(), atoms.end(), [&](const Atom& a) { return a.name == name; });
}

std::vector<Atom> top_level(FdStream& stream) {
  const auto length = static_cast<std::uint64_t>(stream.length());
  std::vector<Atom> out;
  for (std::uint64_t at = 0; at + 8 <= length;) {
    // Reads just the header bytes of each atom and jumps to its end, so the media data is not
    // loaded.
    auto a = atom_from(read_bytes(stream, at, 16), at, length);
    if (!a) break;
    out.push_back(*a);
    at = a->end();
  }
  return out;
}

Result<Layout> layout_of(FdStream& stream) {
  const long position = stream.tell();
  Layout out;
  auto atoms = top_level(stream);
  auto movie = first(atoms, "moov");
  // Without a movie the layout stays empty, and `keep_offsets` then has nothing to do.
  if (movie == atoms.end()) return out;
  out.movie = *movie;
  for (auto it = movie + 1; it != atoms.end(); ++it) out.after.emplace_back(it->name, it->size);
  for (auto& a : atoms) {
    if (a.name != "moof" && a.name != "mfra" && a.name != "sidx") continue;
    auto b = contents(stream, a);
    if (!b) return fail(b.error());
    if (a.name == "moof") fragment_offsets(*b, a, *movie, out.offsets);
    if (a.name == "mfra")
      if (auto s = index_offsets(*b, a, *movie, out.offsets); !s) return fail(s.error());
    if (a.name == "sidx")
      if (auto s = segment_offsets(*b, a, *movie, out.offsets); !s) return fail(s.error());
  }
  stream.seek(position);
  return out;
}

Status keep_offsets(FdStream& stream, const Layout& before) {
  if (!before.movie) return {};
  const Atom& old = *before.movie;
  auto atoms = top_level(stream);
  auto movie = first(atoms, "moov");
  std::vector<std::pair<std::string, std::uint64_t>> after;
  if (movie != atoms.end())
    for (auto it = movie + 1; it != atoms.end(); ++it) after.emplace_back(it->name, it->size);
  // The recorded offsets hold only if the movie still starts where it did and the same atoms, with
  // the same sizes, follow it.
  if (movie == atoms.end() || movie->at != old.at || after != before.after)
    return fail("po zapisie układ pliku filmu się nie zgadza");
  const auto delta = static_cast<std::int64_t>(movie->size) - static_cast<std::int64_t>(old.size);
  for (const auto& o : before.offsets) {
    // The field and its target move independently: an index before the movie stays put while its
    // value grows. A negative `delta` works too, as unsigned addition wraps around: 2000 with -50
    // gives 1950.
    const std::uint64_t at = o.at >= old.end() ? o.at + static_cast<std::uint64_t>(delta) : o.at;
    const std::uint64_t value = o.follows ? o.value + static_cast<std::uint64_t>(delta) : o.value;
    // A 4-byte field cannot be widened in place. Earlier offsets may already be written by then,
    // so the file is not usable after this failure.
    if (o.width == 4 && value > 0xffffffffu) return fail("plik byłby za duży");
    write_bytes(stream, at, be_bytes(value, o.width));
  }
  return {};
}

}  // namespace quelp::tags::quicktime
