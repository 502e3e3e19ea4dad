// Which tag of a file TagLib opened is its primary one, and how the six fields
// are set in it item by item, leaving every other item alone.
//
// Primary tag per file type: MPEG, WAV, AIFF, TrueAudio: ID3v2; FLAC, Ogg
// (Vorbis, Opus, Speex, FLAC): Xiph comment; MP4: its item list; APE, WavPack,
// Musepack: APE; ASF and tracker modules: their only tag.
#pragma once

#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <string>
#include <string_view>
#include <vector>

#include "tags/tags.hpp"
#include "util/result.hpp"

namespace quelp::tags {

enum class Item { Artist, Title, Album, Year, RecordingDate, Genre, Track };

// The primary tag when the file has one, else the first other tag it carries
// (an MP3 with only an ID3v1 tag gives that); null when it has none.
const TagLib::Tag* shown_tag(TagLib::File* file);

// The tag's year as a number (0: none): TagLib's, or in an APE tag without a
// year item the leading digits of its date item, which ffmpeg writes instead
// and `set` keeps in step with the year.
unsigned year_of(const TagLib::Tag& tag);

// All items of `tag` by TagLib's property names ("LYRICS", ...). TagLib's
// Tag::properties is not virtual, so the call goes to the tag's own type here.
TagLib::PropertyMap properties_of(const TagLib::Tag* tag);

// The primary tag for changing, added to the file when it has none; null when the
// file type cannot hold one.
TagLib::Tag* primary_for_write(TagLib::File* file);

// The file's other tags that TagLib saves beside the primary one and that other
// programs read the six fields from: a WAV's RIFF INFO list and the ID3v1 tag of
// APE, WavPack, Musepack and TrueAudio files. They take the same values as the
// primary tag, or an old value would show there (and speak alone once an
// emptied primary tag is dropped). An MP3's ID3v1 and APE tags and an MP4's
// QuickTime user data are written apart (other_tags.hpp).
std::vector<TagLib::Tag*> other_tags(TagLib::File* file);

// `value` with every character outside Latin-1 as "?", for the tags that keep
// Latin-1 only (ID3v1).
TagLib::String latin1(std::string_view value);
// The number of the ASCII digits at the start of `value`, at most `max_digits`
// of them; 0 without any ("2021-05-03" gives 2021, "3/12" gives 3).
unsigned leading_number(std::string_view value, std::size_t max_digits);

// Sets `item` of `tag` to `value` trimmed of white space; an empty result removes
// the item. Fails only for a value the tag cannot store (a track number that is
// not a number in a tag that keeps numbers).
Status set(TagLib::Tag* tag, Item item, std::string_view value);

// `set` of the six fields in order: artist, title, album, year (the year item,
// then the recording-date item), genre, track. Stops at the first failure.
Status set_all(TagLib::Tag* tag, const Tags& tags);

// Saves only the primary tag into the file (and the `other_tags` too when
// `others_changed`), keeping other tags in place and an existing ID3v2 tag at
// its version (2.3 stays 2.3). False when TagLib refuses.
bool save_primary(TagLib::File* file, TagLib::Tag* primary, bool others_changed = false);

}  // namespace quelp::tags
