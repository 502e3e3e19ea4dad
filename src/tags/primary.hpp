// Which tag of a file TagLib opened is its primary one, and how the six fields
// are set in it item by item, leaving every other item alone.
//
// Primary tag per file type: MPEG, WAV, AIFF, TrueAudio: ID3v2; FLAC, Ogg
// (Vorbis, Opus, Speex, FLAC): Xiph comment; MP4: its item list; APE, WavPack,
// Musepack: APE; ASF and tracker modules: their only tag.
#pragma once

#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <string_view>
#include <vector>

#include "tags/tags.hpp"
#include "util/result.hpp"

namespace quelp::tags {

enum class Item { Artist, Title, Album, Year, RecordingDate, Genre, Track };

// The primary tag when the file has one, else the first other tag it carries
// (an MP3 with only an ID3v1 tag gives that); null when it has none.
const TagLib::Tag* shown_tag(TagLib::File* file);

// All items of `tag` by TagLib's property names ("LYRICS", ...). TagLib's
// Tag::properties is not virtual, so the call goes to the tag's own type here.
TagLib::PropertyMap properties_of(const TagLib::Tag* tag);

// The primary tag for changing, added to the file when it has none; null when the
// file type cannot hold one.
TagLib::Tag* primary_for_write(TagLib::File* file);

// The tags of the file that speak once its emptied primary tag is gone: TagLib
// writes no empty ID3v2 chunk into a WAV (its RIFF INFO list speaks then) and no
// empty APE or ID3v2 tag in front of an ID3v1 one. None for the other types,
// whose primary tag stays, empty, or which carry no other tag (MPEG keeps an
// empty ID3v2 tag of its own, see id3v2_splice.hpp).
std::vector<TagLib::Tag*> stand_ins(TagLib::File* file);

// Sets `item` of `tag` to `value` trimmed of white space; an empty result removes
// the item. Fails only for a value the tag cannot store (a track number that is
// not a number in a tag that keeps numbers).
Status set(TagLib::Tag* tag, Item item, std::string_view value);

// `set` of the six fields in order: artist, title, album, year (the year item,
// then the recording-date item), genre, track. Stops at the first failure.
Status set_all(TagLib::Tag* tag, const Tags& tags);

// Saves only the primary tag into the file (and the `stand_ins` too when
// `stand_ins_changed`), keeping other tags in place and an existing ID3v2 tag at
// its version (2.3 stays 2.3). False when TagLib refuses.
bool save_primary(TagLib::File* file, TagLib::Tag* primary, bool stand_ins_changed = false);

}  // namespace quelp::tags
