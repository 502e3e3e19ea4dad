// Tags of Matroska and WebM audio from the container's own tag pairs (FFmpeg);
// TagLib does not read these files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tags/tags.hpp"

namespace quelp::tags::container {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// True for the Matroska and WebM extensions ("mka", "mkv", "webm", "weba", any
// case). These files are read through the container's tags only and are never
// handed to TagLib, which takes a FLAC or MP3 track inside for a file of that
// kind (and would write its tag into the middle of the container).
bool serves(const std::string& path);

// The tag pairs of a file: the segment's own (the whole file's), and those of
// its streams, each in the order FFmpeg gives them.
struct Found {
  Pairs segment;
  Pairs streams;
};

// Every tag pair of the file. Empty when the file cannot be opened as Matroska.
// Reads only the header through a 64 KiB buffer; decodes nothing.
Found read_pairs(const std::string& path);

// The six fields from the pairs: per field the first candidate key (in the
// field's order of preference) that some pair carries, keys compared ignoring
// ASCII case, with a value not empty after trimming; the segment's pairs come
// before the streams'. The title is the segment's only: a stream's title names
// the stream ("Stereo"), not the track. The year keeps only the ASCII digits
// among the first four characters ("2019-05-01" -> "2019").
Tags pick(const Pairs& segment, const Pairs& streams = {});

}  // namespace quelp::tags::container
