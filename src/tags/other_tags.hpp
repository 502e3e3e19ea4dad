// The tags beside the primary one that TagLib's save of the primary tag leaves
// as they were, yet other programs read: an MP3's ID3v1 and APE tags, and the
// QuickTime user data items of an MP4 or QuickTime file. Where the file holds
// such a tag, the six fields are written there too (an empty field clears its
// item); everything else of the tag and of the file stays, the audio bytes too.
#pragma once

#include <string>

#include "tags/fd_stream.hpp"
#include "tags/tags.hpp"
#include "util/result.hpp"

namespace quelp::tags {

// The 128-byte ID3v1 block `block` with the six fields set: the texts in
// Latin-1 ("?" for what it lacks) cut to their width, the year's first four
// digits, the track when it is 1 to 255 (turning a 1.0 tag into 1.1), the genre
// by its number in the list (none for a name outside it). The comment and
// anything else keep their bytes.
std::string id3v1_block(std::string block, const Tags& tags);

// An MP3 after its ID3v2 tag was written: the ID3v1 tag at its end rewritten in
// place, then its APE tag set through TagLib.
Status write_mp3_others(FdStream& stream, const Tags& tags);

// An MP4 or QuickTime file after TagLib saved its item list: when the movie's
// user data holds QuickTime text items ("©nam" ...), the six fields are set
// there (artist ©ART, title ©nam, album ©alb, year ©day, genre ©gen, track
// ©trk), every other item kept as it was. The chunk offsets of the tracks
// follow when the movie's size changes; what lies outside the movie is left to
// quicktime::keep_offsets.
Status write_quicktime_user_data(FdStream& stream, const Tags& tags);

}  // namespace quelp::tags
