// The tags beside the primary one, as other programs read them: every tag of a
// file is looked at alone (the others hidden in a copy) through ffprobe, an
// MP3's APE tag through TagLib, since FFmpeg reads none there.
#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>

#include <nlohmann/json.hpp>

#include "tags/audio_files.hpp"
#include "tags/other_tags.hpp"
#include "tags/tags.hpp"

using namespace fixtures;
using quelp::tags::read;
using quelp::tags::Tags;
using quelp::tags::write;

namespace {

const Tags kOldValues{"Old Artist", "Old Title", "Old Album", "2019", "Rock", "7"};

// The six fields as ffprobe gives them for the whole file.
Tags probed(const fs::path& file) {
  auto out = nlohmann::json::parse(
      run({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", file.string()}));
  std::map<std::string, std::string> tags;
  const auto found = out["format"].value("tags", nlohmann::json::object());
  for (auto& [key, value] : found.items()) {
    std::string k = key;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    tags[k] = value.get<std::string>();
  }
  auto get = [&](const char* k) { return tags.contains(k) ? tags[k] : std::string(); };
  return Tags{get("artist"), get("title"), get("album"), tags.contains("date") ? get("date") : get("year"),
              get("genre"), get("track")};
}

// ---- hiding one tag of a file's bytes ----

std::string without_id3v2(std::string b) {
  if (!b.starts_with("ID3")) return b;
  std::size_t size = 10 + ((std::size_t(b[6]) << 21) | (std::size_t(b[7]) << 14) | (std::size_t(b[8]) << 7) |
                           std::size_t(b[9]));
  return b.substr(size);
}

std::string without_id3v1(std::string b) {
  if (b.size() >= 128 && b.compare(b.size() - 128, 3, "TAG") == 0) b.resize(b.size() - 128);
  return b;
}

// An APE tag at the end (before an ID3v1 tag, which goes first).
std::string without_ape(std::string b) {
  std::string tail;
  if (b.size() >= 128 && b.compare(b.size() - 128, 3, "TAG") == 0) {
    tail = b.substr(b.size() - 128);
    b.resize(b.size() - 128);
  }
  if (b.size() >= 32 && b.compare(b.size() - 32, 8, "APETAGEX") == 0) {
    std::size_t size = le32(b, b.size() - 32 + 12);
    bool header = (le32(b, b.size() - 32 + 20) & 0x80000000u) != 0;
    b.resize(b.size() - size - (header ? 32 : 0));
  }
  return b + tail;
}

// A RIFF chunk renamed to one readers skip.
std::string without_chunk(std::string b, const std::function<bool(const std::string&)>& which) {
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::size_t size = le32(b, at + 4);
    if (which(b.substr(at, 8 + std::min<std::size_t>(size, 4)))) b.replace(at, 4, "JUNK");
    at += 8 + size + (size & 1);
  }
  return b;
}
bool id3_chunk(const std::string& c) { return c.starts_with("id3 ") || c.starts_with("ID3 "); }
bool info_chunk(const std::string& c) { return c.starts_with("LIST") && c.substr(8, 4) == "INFO"; }

// Offsets of the children of moov/udta.
std::vector<std::pair<std::string, std::size_t>> udta_items(const std::string& b) {
  std::vector<std::pair<std::string, std::size_t>> out;
  auto in = [&](std::size_t begin, std::size_t end, const std::string& name) -> std::pair<std::size_t, std::size_t> {
    for (std::size_t at = begin; at + 8 <= end;) {
      std::size_t size = be32(b, at);
      if (size < 8 || at + size > end) break;
      if (b.compare(at + 4, 4, name) == 0) return {at + 8, at + size};
      at += size;
    }
    return {0, 0};
  };
  auto [mb, me] = in(0, b.size(), "moov");
  auto [ub, ue] = in(mb, me, "udta");
  for (std::size_t at = ub; ue && at + 8 <= ue;) {
    std::size_t size = be32(b, at);
    if (size < 8 || at + size > ue) break;
    out.emplace_back(b.substr(at + 4, 4), at);
    at += size;
  }
  return out;
}
// The item list's meta atom renamed to free space.
std::string without_item_list(std::string b) {
  for (auto& [name, at] : udta_items(b))
    if (name == "meta") b.replace(at + 4, 4, "free");
  return b;
}
// The QuickTime text items renamed to names nobody reads as the six.
std::string without_user_data_texts(std::string b) {
  for (auto& [name, at] : udta_items(b))
    if (std::uint8_t(name[0]) == 0xa9) b[at + 4] = 'x';
  return b;
}

struct Hidden {
  const char* tag;
  std::function<std::string(std::string)> hide;
  std::function<Tags(const fs::path&)> reader = probed;  // of the file with the others hidden
};

// The six fields of each tag of `file`, as ffprobe reads it with the others hidden.
std::map<std::string, Tags> every_tag(const fs::path& file, const std::vector<Hidden>& tags) {
  std::map<std::string, Tags> out;
  for (auto& shown : tags) {
    std::string b = bytes_of(file);
    for (auto& other : tags)
      if (&other != &shown) b = other.hide(b);
    auto view = file.parent_path() / ("view-" + std::string(shown.tag) + file.extension().string());
    put(view, b);
    out[shown.tag] = shown.reader(view);
  }
  return out;
}

// FFmpeg reads no APE tag in an MP3; players built on TagLib do.
Tags ape_read(const fs::path& f) {
  TagLib::MPEG::File file(f.c_str());
  if (!file.hasAPETag()) return {};
  auto* t = file.APETag();
  auto number = [](unsigned n) { return n ? std::to_string(n) : std::string(); };
  return Tags{t->artist().to8Bit(true), t->title().to8Bit(true), t->album().to8Bit(true), number(t->year()),
              t->genre().to8Bit(true),  number(t->track())};
}

// ---- what a write must keep of each tag ----

std::string id3v1_comment(const fs::path& f) {
  auto b = bytes_of(f);
  return b.substr(b.size() - 128, 3) + b.substr(b.size() - 128 + 97, 28);
}

std::string info_others(const fs::path& f) {
  TagLib::RIFF::WAV::File file(f.c_str());
  std::string out;
  for (auto& [id, value] : file.InfoTag()->fieldListMap()) {
    std::string key(id.data(), id.size());
    if (key != "IART" && key != "INAM" && key != "IPRD" && key != "ICRD" && key != "IGNR" && key != "IPRT" &&
        key != "ITRK")
      out += key + "=" + value.to8Bit(true) + ";";
  }
  return out;
}

std::string ape_others(const fs::path& f) {
  TagLib::MPEG::File file(f.c_str());
  std::string out;
  for (auto& [key, item] : file.APETag()->itemListMap())
    if (key != "ARTIST" && key != "TITLE" && key != "ALBUM" && key != "YEAR" && key != "GENRE" && key != "TRACK")
      out += key.to8Bit(true) + "=" + item.toString().to8Bit(true) + ";";
  return out;
}

std::string user_data_others(const fs::path& f) {
  std::string out;
  for (auto& [name, bytes] : mp4_children(bytes_of(f), {"moov", "udta"}))
    if (name != "meta" && name != "\251ART" && name != "\251nam" && name != "\251alb" && name != "\251day" &&
        name != "\251gen" && name != "\251trk")
      out += bytes;
  return out;
}

std::vector<std::string> mp3_args(const char* id3v2_version) {
  return {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", id3v2_version, "-write_xing", "0"};
}

// ffmpeg's ID3v1 writer takes the ID3v2 frame names; the comment takes its own.
std::vector<std::string> id3v1_args(const Tags& t) {
  return {"-write_id3v1", "1",           "-metadata", "TPE1=" + t.artist, "-metadata", "TIT2=" + t.title,
          "-metadata",    "TALB=" + t.album, "-metadata", "TDRC=" + t.year,  "-metadata", "TCON=" + t.genre,
          "-metadata",    "TRCK=" + t.track, "-metadata", "comment=Komentarz"};
}

std::vector<std::string> mov_args(const Tags& t, bool header_first) {
  std::vector<std::string> args = {"-c:a", "aac", "-b:a", "64k", "-f", "mov", "-metadata", "comment=Komentarz"};
  args = join(args, metadata_args(t));
  if (header_first) args = join(args, {"-movflags", "+faststart"});
  return args;
}

struct Case {
  const char* kind;
  std::function<fs::path(const fs::path&)> make;
  std::vector<Hidden> tags;  // the primary one first
  std::function<std::string(const fs::path&)> kept;  // of the tags beside it, what is not the six
};

const Hidden kId3v2{"id3v2", without_id3v2};
const Hidden kId3v1{"id3v1", without_id3v1};

const Case kCases[] = {
    {"mp3 with an id3v1 tag only",
     [](const fs::path& d) { return tone(d / "v1.mp3", join(mp3_args("0"), id3v1_args(kOldValues))); },
     {kId3v2, kId3v1}, id3v1_comment},
    {"mp3 with id3v2.3 and id3v1 tags",
     [](const fs::path& d) {
       return tone(d / "v23-v1.mp3",
                   join(join(mp3_args("3"), {"-write_id3v1", "1", "-metadata", "comment=Komentarz"}),
                        metadata_args(kOldValues)));
     },
     {kId3v2, kId3v1}, id3v1_comment},
    {"mp3 with id3v2.4 and ape tags",
     [](const fs::path& d) {
       auto file = tone(d / "ape.mp3", join(mp3_args("4"), metadata_args(kOldValues)));
       TagLib::MPEG::File f(file.c_str());
       auto* ape = f.APETag(true);
       ape->setArtist(kOldValues.artist);
       ape->setTitle(kOldValues.title);
       ape->setAlbum(kOldValues.album);
       ape->setYear(2019);
       ape->setGenre(kOldValues.genre);
       ape->setTrack(7);
       ape->addValue("COMMENT", "Komentarz");
       EXPECT_TRUE(f.save(TagLib::MPEG::File::APE, TagLib::File::StripNone, TagLib::ID3v2::v4,
                          TagLib::File::DoNotDuplicate));
       return file;
     },
     {kId3v2, {"ape", without_ape, ape_read}}, ape_others},
    {"wav with a RIFF INFO list",
     [](const fs::path& d) {
       return tone(d / "a.wav", join({"-c:a", "pcm_s16le", "-metadata", "comment=Komentarz"}, metadata_args(kOldValues)));
     },
     {{"id3v2", [](std::string b) { return without_chunk(b, id3_chunk); }},
      {"info", [](std::string b) { return without_chunk(b, info_chunk); }}},
     info_others},
    {"mov with user data after the audio",
     [](const fs::path& d) { return tone(d / "a.mov", mov_args(kOldValues, false)); },
     {{"item list", without_item_list}, {"user data", without_user_data_texts}}, user_data_others},
    {"mov with user data before the audio",
     [](const fs::path& d) { return tone(d / "first.mov", mov_args(kOldValues, true)); },
     {{"item list", without_item_list}, {"user data", without_user_data_texts}}, user_data_others},
};

}  // namespace

// Other programs read the tags beside the primary one (ffprobe shows an MP3's
// ID3v1 tag once its ID3v2 tag is empty, and the QuickTime user data over the
// item list): each takes the written values, and loses the cleared ones.
TEST(OtherTags, EveryTagOfTheFileShowsTheWrittenValues) {
  auto dir = folder("every");
  // Values every one of these tags can hold (ID3v1: ASCII, which every reader
  // takes alike, and a listed genre).
  const Tags full{" Nowa Grupa ", "Czarna Kawa", "Drugi Album", "2021", "Jazz", "3"};
  const Tags full_read{"Nowa Grupa", "Czarna Kawa", "Drugi Album", "2021", "Jazz", "3"};
  const Tags title_only{"", "Sam Tytul", "", "", "", ""};
  const std::pair<Tags, Tags> steps[] = {{full, full_read}, {title_only, title_only}, {Tags{}, Tags{}}};
  for (auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    auto file = c.make(dir);
    // The tags beside the primary one speak with the old values to start with.
    for (auto& [tag, values] : every_tag(file, c.tags)) {
      if (tag != c.tags.front().tag) {
        EXPECT_EQ(values.title, kOldValues.title) << tag;
        EXPECT_EQ(values.artist, kOldValues.artist) << tag;
        EXPECT_EQ(values.year, kOldValues.year) << tag;
      }
    }
    const auto kept = c.kept(file);
    ASSERT_NE(kept, "");
    const auto audio = audio_md5(file);
    for (auto& [values, expected] : steps) {
      SCOPED_TRACE(quelp::tags::to_json(values).dump());
      auto title = write(file, values);
      ASSERT_TRUE(title.has_value()) << title.error();
      EXPECT_EQ(read(file), expected);
      for (auto& [tag, shown] : every_tag(file, c.tags)) EXPECT_EQ(shown, expected) << tag;
      EXPECT_EQ(probed(file), expected);
      EXPECT_EQ(c.kept(file), kept);
      EXPECT_EQ(audio_md5(file), audio);
    }
  }
}

// What an ID3v1 tag cannot hold is left out, never stored as other characters.
TEST(OtherTags, Id3v1TakesWhatItCanHold) {
  std::string old(128, '\0');
  old.replace(0, 3, "TAG");
  old.replace(97, 30, std::string(30, 'c'));  // a 1.0 comment to the last byte
  old[127] = 17;                              // Rock
  struct Row {
    const char* what;
    Tags tags;
    std::string title, year;
    int track, genre;  // -1: the bytes stay the comment's
  } rows[] = {
      {"latin-1 kept, others as ?", {"", "Zażółć gęślą", "", "2021-05-03", "Jazz", "3/12"}, "Za?\xf3?? g??l?", "2021", 3, 8},
      {"cut to the field's width", {"", std::string(40, 't'), "", "21", "No Such Genre", "0"}, std::string(30, 't'), "21", -1, 255},
      {"numbers out of range", {"", "", "", "MMXXI", "", "300"}, "", "", -1, 255},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto b = quelp::tags::id3v1_block(old, r.tags);
    ASSERT_EQ(b.size(), 128u);
    EXPECT_EQ(b.substr(3, 30), r.title + std::string(30 - r.title.size(), '\0'));
    EXPECT_EQ(b.substr(93, 4), r.year + std::string(4 - r.year.size(), '\0'));
    if (r.track < 0) {
      EXPECT_EQ(b.substr(97, 30), old.substr(97, 30));  // the 1.0 comment stays whole
    } else {
      EXPECT_EQ(b.substr(97, 28), old.substr(97, 28));
      EXPECT_EQ(b[125], '\0');
      EXPECT_EQ(std::uint8_t(b[126]), r.track);
    }
    EXPECT_EQ(std::uint8_t(b[127]), r.genre);
  }
}

// A QuickTime text in a Macintosh language is read as Mac Roman: a new text
// that is not ASCII must switch the item to a UTF-8 language, or it would read
// back as other characters. ASCII keeps the item's language.
TEST(OtherTags, QuickTimeTextOutsideAsciiLeavesTheMacintoshLanguage) {
  auto dir = folder("mac");
  auto file = tone(dir / "mac.mov", mov_args(kOldValues, false));
  auto language = [&] {
    auto b = bytes_of(file);
    for (auto& [name, at] : udta_items(b))
      if (name == "\251nam") return (std::uint8_t(b[at + 10]) << 8) | std::uint8_t(b[at + 11]);
    return -1;
  };
  auto b = bytes_of(file);
  for (auto& [name, at] : udta_items(b))
    if (name == "\251nam") b.replace(at + 10, 2, std::string(2, '\0'));  // English, Mac Roman
  put(file, b);
  ASSERT_EQ(language(), 0);
  const std::vector<Hidden> tags = {{"item list", without_item_list}, {"user data", without_user_data_texts}};

  ASSERT_TRUE(write(file, Tags{"", "Plain Title", "", "", "", ""}).has_value());
  EXPECT_EQ(language(), 0);
  EXPECT_EQ(every_tag(file, tags)["user data"].title, "Plain Title");

  ASSERT_TRUE(write(file, Tags{"", "Żółta łódź", "", "", "", ""}).has_value());
  EXPECT_NE(language(), 0);
  EXPECT_EQ(every_tag(file, tags)["user data"].title, "Żółta łódź");
}
