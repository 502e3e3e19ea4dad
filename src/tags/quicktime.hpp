// QuickTime and MP4 files as the tag code edits them: their atoms, and the
// file offsets stored outside the movie header ("moov") that must follow the
// data behind it when a tag write changes the header's size.
//
// A tag write changes only the movie header. The chunk offsets inside it are
// kept right by whoever changes it (TagLib's save, the user data writer);
// what lies outside it is kept right here: the base data offsets of movie
// fragments ("moof"/"traf"/"tfhd"), the fragment index ("mfra"/"tfra") and
// the distance from a segment index ("sidx") before the movie to the
// fragments it lists. Offsets relative to a fragment (its "trun" data offsets)
// move with it and stay as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tags/fd_stream.hpp"
#include "util/result.hpp"

namespace quelp::tags::quicktime {

// Big-endian numbers of 1 to 8 bytes.
std::uint64_t be(std::string_view b, std::size_t at, int bytes);
void put_be(std::string& b, std::size_t at, std::uint64_t v, int bytes);
std::string be_bytes(std::uint64_t v, int bytes);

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
std::optional<Atom> atom_from(std::string_view head, std::uint64_t at, std::uint64_t end);

// The atoms in [begin, end) of `b`, up to the first that does not fit (the
// rest, often four zero bytes closing a user data list, starts at `*rest`).
std::vector<Atom> children(std::string_view b, std::uint64_t begin, std::uint64_t end, std::uint64_t* rest = nullptr);
// The children of `parent` (offsets into `b`) called `name`.
std::vector<Atom> named(std::string_view b, const Atom& parent, std::string_view name);

// The first of `atoms` called `name`, or their end.
std::vector<Atom>::const_iterator first(const std::vector<Atom>& atoms, std::string_view name);

// The file's top-level atoms, up to the first that does not fit in it (a
// recording cut off in its last fragment ends there).
std::vector<Atom> top_level(FdStream& stream);

// An offset stored outside the movie header, as it was before the write.
struct Offset {
  std::uint64_t at = 0;     // of the field
  int width = 8;            // bytes, big-endian
  std::uint64_t value = 0;  // as stored
  bool follows = false;     // grows or shrinks with the movie header
};

// Where things lay before the write.
struct Layout {
  std::optional<Atom> movie;                                 // the first "moov"
  std::vector<std::pair<std::string, std::uint64_t>> after;  // names and sizes of the atoms after it
  std::vector<Offset> offsets;
};

// The layout of the file before its movie header is changed. Reads each
// fragment header and index once (each at most kTagSmallReadBytes). Fails on
// an index that is damaged or that no size change could keep right.
Result<Layout> layout_of(FdStream& stream);

// After the movie header changed size: every offset of `before` rewritten from
// its old value, so it names what it named before whatever the saves in
// between did to it. Fails, and the caller drops the copy, when anything but
// the movie header changed place or size.
Status keep_offsets(FdStream& stream, const Layout& before);

}  // namespace quelp::tags::quicktime
