/*
 * Sets the six fields in whichever tag class a TagLib file carries, and picks which of its tags to
 * show, to change and to save. The path of a write is `primary_for_write` to get the tag,
 * `set_all` on it and on each of the `other_tags`, then `save_primary`; until that last call the
 * changes live in TagLib's objects in memory. `set_all` hands each field to `set`, which trims the
 * text and finds the setter for the tag's class by `dynamic_cast`. The tag pointers passed around
 * belong to the open file and end with it.
 */
#include "tags/primary.hpp"

#include <fmt/format.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asftag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <charconv>
#include <optional>
#include <string>

#include "util/file_names.hpp"

namespace quelp::tags {
namespace {

using TagLib::String;

String utf8(std::string_view s) { return String(std::string(s), String::UTF8); }

// "3" or "3/12" (digits only) as numbers.
std::optional<std::pair<unsigned, std::optional<unsigned>>> parse_number(std::string_view s) {
  // At most nine digits, so the largest, 999999999, fits both `unsigned` and the `int` that MP4
  // wants. `from_chars` stops quietly at the first foreign character, so the end pointer is
  // compared as well: "3a" is refused, and so is "-3".
  auto digits = [](std::string_view d) -> std::optional<unsigned> {
    if (d.empty() || d.size() > 9) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
    return v;
  };
  // Without a slash `find` gives npos, and `substr(0, npos)` is then the whole text. With one,
  // both sides must be numbers: "3/" fails on its empty second half.
  auto slash = s.find('/');
  auto first = digits(s.substr(0, slash));
  if (!first) return std::nullopt;
  if (slash == std::string_view::npos) return std::make_pair(*first, std::optional<unsigned>());
  auto second = digits(s.substr(slash + 1));
  if (!second) return std::nullopt;
  return std::make_pair(*first, second);
}

Status not_a_number(Item item, std::string_view value) {
  return fail(fmt::format("{} „{}” nie jest liczbą", item == Item::Track ? "numer ścieżki" : "rok", value));
}

// ---- ID3v2: text frames; TDRC is both the year and the recording date ----
void set_id3v2(TagLib::ID3v2::Tag& tag, Item item, std::string_view value) {
  const char* id = nullptr;
  switch (item) {
    case Item::Artist: id = "TPE1"; break;
    case Item::Title: id = "TIT2"; break;
    case Item::Album: id = "TALB"; break;
    case Item::Year:
      // A 2.3-style year frame would keep an old year beside the new date.
      tag.removeFrames("TYER");
      id = "TDRC";
      break;
    case Item::RecordingDate: id = "TDRC"; break;
    case Item::Genre: id = "TCON"; break;
    case Item::Track: id = "TRCK"; break;
  }
  // Removing first makes several frames of one id collapse into a single new one. It also lets
  // `set_all` write TDRC twice, for the year and then the recording date, without leaving two
  // frames; the later value stands.
  tag.removeFrames(id);
  if (value.empty()) return;
  auto* frame =
      new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::ID3v2::FrameFactory::instance()->defaultTextEncoding());
  frame->setText(utf8(value));
  // The tag takes ownership of the frame here and deletes it later, so it must not be deleted or
  // added to a second tag.
  tag.addFrame(frame);
}

// ---- Xiph comments ----
void set_xiph(TagLib::Ogg::XiphComment& tag, Item item, std::string_view value) {
  const char* key = nullptr;
  switch (item) {
    case Item::Artist: key = "ARTIST"; break;
    case Item::Title: key = "TITLE"; break;
    case Item::Album: key = "ALBUM"; break;
    case Item::Year: key = "YEAR"; break;
    case Item::RecordingDate: key = "DATE"; break;
    case Item::Genre: key = "GENRE"; break;
    case Item::Track: key = "TRACKNUMBER"; break;
  }
  // The last argument of `addField` replaces the values already under the key, so a file with two
  // ARTIST comments ends with one. YEAR and DATE are separate keys and both receive the year from
  // `set_all`.
  if (value.empty())
    tag.removeFields(key);
  else
    tag.addField(key, utf8(value), true);
}

// ---- MP4 item list ----
Status set_mp4(TagLib::MP4::Tag& tag, Item item, std::string_view value) {
  // The track is the one item kept as a pair of integers, so it is handled before the text items
  // and can fail. With 3 of 12 stored, "5" gives 5 of 12 and "5/10" gives 5 of 10; an empty text
  // drops the number and the total together.
  if (item == Item::Track) {
    if (value.empty()) {
      tag.removeItem("trkn");
      return {};
    }
    auto n = parse_number(value);
    if (!n) return not_a_number(item, value);
    // The total stays unless the text names one.
    int total = tag.contains("trkn") ? tag.item("trkn").toIntPair().second : 0;
    if (n->second) total = static_cast<int>(*n->second);
    tag.setItem("trkn", TagLib::MP4::Item(static_cast<int>(n->first), total));
    return {};
  }
  // Octal 251 is the single byte 0xA9, the © of these item names; typed as UTF-8 it would be two
  // bytes. A hex escape would not do either, since in "©alb" it would swallow the "a" as one more
  // digit. Track has returned above, so `key` is set for every item that gets here.
  const char* key = nullptr;
  switch (item) {
    case Item::Artist: key = "\251ART"; break;
    case Item::Title: key = "\251nam"; break;
    case Item::Album: key = "\251alb"; break;
    case Item::Year:
    case Item::RecordingDate: key = "\251day"; break;
    case Item::Genre: key = "\251gen"; break;
    case Item::Track: break;
  }
  if (value.empty())
    tag.removeItem(key);
  else
    tag.setItem(key, TagLib::MP4::Item(TagLib::StringList(utf8(value))));
  return {};
}

// ---- APE ----
constexpr const char* kApeDate = "DATE";  // the map's keys are upper case

void set_ape(TagLib::APE::Tag& tag, Item item, std::string_view value) {
  const char* key = nullptr;
  switch (item) {
    case Item::Artist: key = "ARTIST"; break;
    case Item::Title: key = "TITLE"; break;
    case Item::Album: key = "ALBUM"; break;
    case Item::Year: key = "YEAR"; break;
    // A missing DATE is not created, as YEAR already holds the value. One that exists has to be
    // changed or removed along with YEAR: after a cleared year, `year_of` would otherwise fall
    // back to the old date.
    case Item::RecordingDate:
      // ffmpeg names the year "DATE": one that is there follows the year.
      if (!tag.itemListMap().contains(kApeDate)) return;
      key = kApeDate;
      break;
    case Item::Genre: key = "GENRE"; break;
    case Item::Track: key = "TRACK"; break;
  }
  if (value.empty())
    tag.removeItem(key);
  else
    tag.addValue(key, utf8(value), true);
}

// ---- ASF ----
void set_asf(TagLib::ASF::Tag& tag, Item item, std::string_view value) {
  // ASF keeps artist and title in its fixed content description, reached through their own
  // setters, and the rest as named attributes. The track goes in as text, so "3/12" stays whole.
  // Year and recording date share WM/Year, where the later call replaces the earlier.
  switch (item) {
    case Item::Artist: tag.setArtist(utf8(value)); return;
    case Item::Title: tag.setTitle(utf8(value)); return;
    default: break;
  }
  const char* key = item == Item::Album   ? "WM/AlbumTitle"
                    : item == Item::Genre ? "WM/Genre"
                    : item == Item::Track ? "WM/TrackNumber"
                                          : "WM/Year";
  if (value.empty())
    tag.removeItem(key);
  else
    tag.setAttribute(key, TagLib::ASF::Attribute(utf8(value)));
}

// ---- RIFF INFO: text items; the year text goes into the creation date ----
void set_info(TagLib::RIFF::Info::Tag& tag, Item item, std::string_view value) {
  const char* id = nullptr;
  switch (item) {
    case Item::Artist: id = "IART"; break;
    case Item::Title: id = "INAM"; break;
    case Item::Album: id = "IPRD"; break;
    case Item::Year:
    case Item::RecordingDate: id = "ICRD"; break;
    case Item::Genre: id = "IGNR"; break;
    // IPRT is written whether or not it was there, ITRK just when it already has text. An empty
    // value removes both.
    case Item::Track:
      // Readers take the track from either item: one that is there follows.
      if (!tag.fieldText("ITRK").isEmpty()) tag.setFieldText("ITRK", utf8(value));
      id = "IPRT";
      break;
  }
  tag.setFieldText(id, utf8(value));  // empty removes
}

// ---- ID3v1: fixed Latin-1 fields and numbers; what it cannot hold is left empty ----
void set_id3v1(TagLib::ID3v1::Tag& tag, Item item, std::string_view value) {
  switch (item) {
    case Item::Artist: tag.setArtist(latin1(value)); break;
    case Item::Title: tag.setTitle(latin1(value)); break;
    case Item::Album: tag.setAlbum(latin1(value)); break;
    case Item::Genre: tag.setGenre(latin1(value)); break;  // a name outside the list clears it
    // The year is a number here, so a full date is cut to its first four digits: "2021-05-03" is
    // stored as 2021, and a text without leading digits gives 0, which clears the year.
    case Item::Year:
    case Item::RecordingDate: tag.setYear(leading_number(value, 4)); break;
    case Item::Track: {
      // The field is one byte, with 0 meaning no track. "3/12" gives 3, while "300" gives 0
      // instead of a wrong number. Reading up to nine digits matters: a cut at three would turn
      // "1000" into 100.
      unsigned n = leading_number(value, 9);
      tag.setTrack(n <= 255 ? n : 0);
      break;
    }
  }
}

// ---- anything else (tracker modules): TagLib's common setters ----
Status set_common(TagLib::Tag& tag, Item item, std::string_view value) {
  // TagLib's common interface takes year and track as integers, 0 meaning none. `parse_number`
  // wants the whole text to be digits, so "2021-05-03" is an error here though the ID3v1 setter
  // accepts it; of "3/12" the 3 is kept and the total dropped.
  switch (item) {
    case Item::Artist: tag.setArtist(utf8(value)); break;
    case Item::Title: tag.setTitle(utf8(value)); break;
    case Item::Album: tag.setAlbum(utf8(value)); break;
    case Item::Genre: tag.setGenre(utf8(value)); break;
    case Item::Year:
    case Item::RecordingDate:
    case Item::Track: {
      unsigned n = 0;
      if (!value.empty()) {
        auto p = parse_number(value);
        if (!p) return not_a_number(item, value);
        n = p->first;
      }
      if (item == Item::Track)
        tag.setTrack(n);
      else
        tag.setYear(n);
      break;
    }
  }
  return {};
}

}  // namespace

TagLib::String latin1(std::string_view value) {
  std::string out;
  // Works on TagLib's decoded characters, not on the UTF-8 bytes: "é" (U+00E9) becomes the one
  // byte 0xE9, and "ł" (U+0142) becomes "?".
  for (wchar_t c : utf8(value)) out += c <= 0xff ? static_cast<char>(c) : '?';
  return TagLib::String(out, TagLib::String::Latin1);
}

unsigned leading_number(std::string_view value, std::size_t max_digits) {
  unsigned n = 0;
  // Nothing is skipped at the start, so a leading space gives 0 and the text must be trimmed
  // beforehand. `max_digits` has to stay at nine or less for the sum to be sure to fit 32 bits.
  // With 4, "20210503" gives 2021.
  for (std::size_t i = 0; i < value.size() && i < max_digits && value[i] >= '0' && value[i] <= '9'; ++i)
    n = n * 10 + static_cast<unsigned>(value[i] - '0');
  return n;
}

unsigned year_of(const TagLib::Tag& tag) {
  if (unsigned year = tag.year()) return year;
  auto* ape = dynamic_cast<const TagLib::APE::Tag*>(&tag);
  // A YEAR item that is present but gives no number still counts as the year, so the answer is 0
  // and the date item is not consulted.
  if (!ape || ape->itemListMap().contains("YEAR")) return 0;
  auto date = ape->itemListMap().find(kApeDate);
  if (date == ape->itemListMap().end()) return 0;
  return leading_number(names::trim(date->second.toString().to8Bit(true)), 9);
}

// The `has...` calls tell whether the file itself holds a tag. They are needed because some
// accessors, such as those of WAV files, hand out an empty tag object when it does not, and that
// would hide a filled tag further down the order.
const TagLib::Tag* shown_tag(TagLib::File* f) {
  using namespace TagLib;
  if (!f) return nullptr;
  if (auto* m = dynamic_cast<MPEG::File*>(f)) {
    if (m->hasID3v2Tag()) return m->ID3v2Tag();
    if (m->hasAPETag()) return m->APETag();
    if (m->hasID3v1Tag()) return m->ID3v1Tag();
    return nullptr;
  }
  if (auto* x = dynamic_cast<FLAC::File*>(f)) {
    if (x->hasXiphComment()) return x->xiphComment();
    if (x->hasID3v2Tag()) return x->ID3v2Tag();
    if (x->hasID3v1Tag()) return x->ID3v1Tag();
    return nullptr;
  }
  if (auto* w = dynamic_cast<RIFF::WAV::File*>(f)) {
    if (w->hasID3v2Tag()) return w->ID3v2Tag();
    if (w->hasInfoTag()) return w->InfoTag();
    return nullptr;
  }
  if (auto* a = dynamic_cast<RIFF::AIFF::File*>(f)) return a->hasID3v2Tag() ? a->tag() : nullptr;
  if (auto* p = dynamic_cast<MP4::File*>(f)) return p->hasMP4Tag() ? p->tag() : nullptr;
  if (auto* e = dynamic_cast<APE::File*>(f)) {
    if (e->hasAPETag()) return e->APETag();
    if (e->hasID3v1Tag()) return e->ID3v1Tag();
    return nullptr;
  }
  if (auto* v = dynamic_cast<WavPack::File*>(f)) {
    if (v->hasAPETag()) return v->APETag();
    if (v->hasID3v1Tag()) return v->ID3v1Tag();
    return nullptr;
  }
  if (auto* c = dynamic_cast<MPC::File*>(f)) {
    if (c->hasAPETag()) return c->APETag();
    if (c->hasID3v1Tag()) return c->ID3v1Tag();
    return nullptr;
  }
  if (auto* t = dynamic_cast<TrueAudio::File*>(f)) {
    if (t->hasID3v2Tag()) return t->ID3v2Tag();
    if (t->hasID3v1Tag()) return t->ID3v1Tag();
    return nullptr;
  }
  // TagLib's Ogg FLAC class does not derive from `FLAC::File`, so the FLAC branch above does not
  // catch it.
  if (auto* o = dynamic_cast<Ogg::FLAC::File*>(f)) return o->hasXiphComment() ? o->tag() : nullptr;
  // Vorbis, Opus and Speex always carry their comment header; ASF and the
  // tracker modules have one tag.
  return f->tag();
}

// A null `tag` makes each cast null and ends at the last line with an empty map. A new tag class
// needs its own cast here, or it gets the base class's short list of properties.
TagLib::PropertyMap properties_of(const TagLib::Tag* tag) {
  using namespace TagLib;
  if (auto* t = dynamic_cast<const ID3v2::Tag*>(tag)) return t->properties();
  if (auto* t = dynamic_cast<const Ogg::XiphComment*>(tag)) return t->properties();
  if (auto* t = dynamic_cast<const MP4::Tag*>(tag)) return t->properties();
  if (auto* t = dynamic_cast<const APE::Tag*>(tag)) return t->properties();
  if (auto* t = dynamic_cast<const ASF::Tag*>(tag)) return t->properties();
  if (auto* t = dynamic_cast<const RIFF::Info::Tag*>(tag)) return t->properties();
  if (auto* t = dynamic_cast<const ID3v1::Tag*>(tag)) return t->properties();
  return tag ? tag->properties() : PropertyMap();
}

// Lists just the tags the file already holds, so writing through this list does not add an INFO
// list or ID3v1 tag to a file without one. A null file or a type not named here gives an empty
// list.
std::vector<TagLib::Tag*> other_tags(TagLib::File* f) {
  using namespace TagLib;
  std::vector<Tag*> out;
  if (auto* w = dynamic_cast<RIFF::WAV::File*>(f)) {
    if (w->hasInfoTag()) out.push_back(w->InfoTag());
  } else if (auto* e = dynamic_cast<APE::File*>(f)) {
    if (e->hasID3v1Tag()) out.push_back(e->ID3v1Tag());
  } else if (auto* v = dynamic_cast<WavPack::File*>(f)) {
    if (v->hasID3v1Tag()) out.push_back(v->ID3v1Tag());
  } else if (auto* c = dynamic_cast<MPC::File*>(f)) {
    if (c->hasID3v1Tag()) out.push_back(c->ID3v1Tag());
  } else if (auto* t = dynamic_cast<TrueAudio::File*>(f)) {
    if (t->hasID3v1Tag()) out.push_back(t->ID3v1Tag());
  }
  return out;
}

TagLib::Tag* primary_for_write(TagLib::File* f) {
  using namespace TagLib;
  if (!f) return nullptr;
  // `true` asks TagLib to create the tag if it is missing; the accessors called without it have no
  // such argument. A created tag reaches the file when it is saved.
  if (auto* m = dynamic_cast<MPEG::File*>(f)) return m->ID3v2Tag(true);
  if (auto* x = dynamic_cast<FLAC::File*>(f)) return x->xiphComment(true);
  if (auto* w = dynamic_cast<RIFF::WAV::File*>(f)) return w->ID3v2Tag();
  if (auto* a = dynamic_cast<RIFF::AIFF::File*>(f)) return a->tag();
  if (auto* p = dynamic_cast<MP4::File*>(f)) return p->tag();
  if (auto* e = dynamic_cast<APE::File*>(f)) return e->APETag(true);
  if (auto* v = dynamic_cast<WavPack::File*>(f)) return v->APETag(true);
  if (auto* c = dynamic_cast<MPC::File*>(f)) return c->APETag(true);
  if (auto* t = dynamic_cast<TrueAudio::File*>(f)) return t->ID3v2Tag(true);
  return f->tag();
}

Status set(TagLib::Tag* tag, Item item, std::string_view raw) {
  using namespace TagLib;
  // Trimmed once here, and the setters rely on it: a text of spaces arrives empty and so removes
  // the item.
  auto value = names::trim(raw);
  if (auto* t = dynamic_cast<ID3v2::Tag*>(tag)) {
    set_id3v2(*t, item, value);
    return {};
  }
  if (auto* t = dynamic_cast<Ogg::XiphComment*>(tag)) {
    set_xiph(*t, item, value);
    return {};
  }
  if (auto* t = dynamic_cast<MP4::Tag*>(tag)) return set_mp4(*t, item, value);
  if (auto* t = dynamic_cast<APE::Tag*>(tag)) {
    set_ape(*t, item, value);
    return {};
  }
  if (auto* t = dynamic_cast<ASF::Tag*>(tag)) {
    set_asf(*t, item, value);
    return {};
  }
  if (auto* t = dynamic_cast<RIFF::Info::Tag*>(tag)) {
    set_info(*t, item, value);
    return {};
  }
  if (auto* t = dynamic_cast<ID3v1::Tag*>(tag)) {
    set_id3v1(*t, item, value);
    return {};
  }
  // `tag` must not be null: a null pointer fails every cast above and would be dereferenced here.
  // `primary_for_write` can return null, so its result has to be checked first.
  return set_common(*tag, item, value);
}

Status set_all(TagLib::Tag* tag, const Tags& tags) {
  const std::pair<Item, const std::string*> items[] = {
      {Item::Artist, &tags.artist}, {Item::Title, &tags.title},        {Item::Album, &tags.album},
      {Item::Year, &tags.year},     {Item::RecordingDate, &tags.year}, {Item::Genre, &tags.genre},
      {Item::Track, &tags.track},
  };
  // A failure leaves the fields before it already changed in memory, so the file should not be
  // saved after one. In an MP4 tag a bad track is met last, with the other fields already set.
  for (auto [item, value] : items)
    if (auto s = set(tag, item, *value); !s) return s;
  return {};
}

bool save_primary(TagLib::File* f, TagLib::Tag* primary, bool others_changed) {
  using namespace TagLib;
  // TagLib writes the version it is told, whatever the tag had, so it is read from the tag's
  // header. Just 2.3 is kept as such; a 2.2 tag, or a primary tag that is not ID3v2, gives 2.4.
  auto version = [&] {
    auto* id3 = dynamic_cast<ID3v2::Tag*>(primary);
    return id3 && id3->header() && id3->header()->majorVersion() == 3 ? ID3v2::v3 : ID3v2::v4;
  };
  if (auto* m = dynamic_cast<MPEG::File*>(f))
    return m->save(MPEG::File::ID3v2, File::StripNone, version(), File::DoNotDuplicate);
  if (auto* w = dynamic_cast<RIFF::WAV::File*>(f))
    return w->save(others_changed ? RIFF::WAV::File::AllTags : RIFF::WAV::File::ID3v2, File::StripNone, version());
  if (auto* a = dynamic_cast<RIFF::AIFF::File*>(f)) return a->save(version());
  return f->save();
}

}  // namespace quelp::tags
