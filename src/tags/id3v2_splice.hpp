// The frame-preserving rewrite of an MP3's ID3v2 tag (see id3v2_splice.cpp).
#pragma once

#include <taglib/tfile.h>

#include <optional>

#include "tags/fd_stream.hpp"
#include "tags/tags.hpp"
#include "util/result.hpp"

namespace quelp::tags {

// Writes the six fields into the ID3v2 tag at the start of the MP3 behind
// `stream` (adding one when it has none), copying every other frame unchanged.
// Nothing when `file` is not an MP3 or its tag needs TagLib's own save (version
// 2.2, unsynchronised, extended header, footer, not at the start). Fails for a
// header claiming more bytes than the file has.
std::optional<Status> splice_id3v2(TagLib::File* file, FdStream& stream, const Tags& tags);

}  // namespace quelp::tags
