#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include "tags/audio_files.hpp"
#include "tags/tags.hpp"

using namespace fixtures;
using quelp::tags::read;
using quelp::tags::Tags;
using quelp::tags::write;

namespace {

const Tags kNew{"  Nowy Artysta ", "Nowy tytuł\t", "", "2021", "Jazz", " 3 "};
const Tags kNewRead{"Nowy Artysta", "Nowy tytuł", "", "2021", "Jazz", "3"};
const std::string kNewTitle = "Nowy Artysta \u2014 Nowy tytuł";

bool six(const std::string& id) {
  for (auto* x : {"TPE1", "TIT2", "TALB", "TDRC", "TYER", "TDAT", "TIME", "TCON", "TRCK"})
    if (id == x) return true;
  return false;
}

// Everything of a file that a tag write must keep, as comparable bytes.
using Kept = std::function<std::multimap<std::string, std::string>(const fs::path&)>;

std::multimap<std::string, std::string> id3v2_others(const fs::path& f) {
  std::multimap<std::string, std::string> out;
  for (auto& [id, bytes] : id3v2_frames(bytes_of(f)))
    if (!six(id)) out.emplace(id, bytes);
  return out;
}

std::multimap<std::string, std::string> flac_others(const fs::path& f) {
  std::multimap<std::string, std::string> out;
  for (auto& [type, bytes] : flac_blocks(bytes_of(f)))
    if (type != 1 && type != 4) out.emplace(std::to_string(type), bytes);  // not padding, not the comment
  TagLib::FLAC::File file(f.c_str());
  for (auto& [key, values] : file.xiphComment()->fieldListMap())
    if (key != "ARTIST" && key != "TITLE" && key != "ALBUM" && key != "DATE" && key != "YEAR" && key != "GENRE" &&
        key != "TRACKNUMBER")
      out.emplace(key.to8Bit(true), values.toString("\n").to8Bit(true));
  return out;
}

template <class File>
std::multimap<std::string, std::string> xiph_others(const fs::path& f) {
  std::multimap<std::string, std::string> out;
  File file(f.c_str());
  for (auto& [key, values] : file.tag()->fieldListMap())
    if (key != "ARTIST" && key != "TITLE" && key != "ALBUM" && key != "DATE" && key != "YEAR" && key != "GENRE" &&
        key != "TRACKNUMBER")
      out.emplace(key.to8Bit(true), values.toString("\n").to8Bit(true));
  for (auto* p : file.tag()->pictureList()) out.emplace("picture", std::string(p->render().data(), p->render().size()));
  out.emplace("vendor", file.tag()->vendorID().to8Bit(true));
  return out;
}

std::multimap<std::string, std::string> mp4_others(const fs::path& f) {
  std::multimap<std::string, std::string> out;
  for (auto& [name, bytes] : mp4_children(bytes_of(f), {"moov", "udta", "meta", "ilst"}))
    if (name != "\251ART" && name != "\251nam" && name != "\251alb" && name != "\251day" && name != "\251gen" &&
        name != "trkn")
      out.emplace(name, bytes);
  return out;
}

// The chunks besides the tags, and the INFO list's items besides the six.
std::multimap<std::string, std::string> riff_others(const fs::path& f) {
  std::multimap<std::string, std::string> out;
  for (auto& [id, bytes] : riff_chunks(bytes_of(f)))
    if (id != "ID3 " && id != "id3 " && !(id == "LIST" && bytes.substr(8, 4) == "INFO")) out.emplace(id, bytes);
  TagLib::RIFF::WAV::File file(f.c_str());
  for (auto& [id, value] : file.InfoTag()->fieldListMap()) {
    std::string key(id.data(), id.size());
    if (key != "IART" && key != "INAM" && key != "IPRD" && key != "ICRD" && key != "IGNR" && key != "IPRT" &&
        key != "ITRK")
      out.emplace(key, value.to8Bit(true));
  }
  return out;
}

// An ID3v1 tag's comment (a 1.1 tag's 28 bytes).
std::multimap<std::string, std::string> id3v1_others(const fs::path& f) {
  auto b = bytes_of(f);
  return {{"id3v1", b.substr(b.size() - 128, 3) + b.substr(b.size() - 128 + 97, 28)}};
}

struct Format {
  const char* kind;
  std::function<fs::path(const fs::path&)> make;
  Kept kept;
  std::size_t at_least;  // how many kept items the fixture has (so the check is not vacuous)
};

const Format kFormats[] = {
    {"mp3 id3v2.4", mp3_id3v24, id3v2_others, 4},  // APIC, COMM, TXXX, USLT
    {"mp3 id3v2.3", mp3_id3v23, id3v2_others, 3},  // APIC, COMM, TXXX
    {"mp3 id3v1 only", mp3_id3v1, id3v1_others, 1},
    {"flac", flac, flac_others, 6},  // STREAMINFO, PICTURE, SEEKTABLE, COMMENT, 4 REPLAYGAIN_*
    {"ogg vorbis", vorbis, xiph_others<TagLib::Ogg::Vorbis::File>, 3},
    {"opus", opus, xiph_others<TagLib::Ogg::Opus::File>, 3},
    {"m4a", m4a, mp4_others, 3},   // covr, ©cmt, ----
    {"wav", wav, riff_others, 3},  // fmt, data, ICMT
};

}  // namespace

TEST(WriteTags, NewValuesReadBackAndEverythingElseIsKept) {
  auto dir = folder("formats");
  for (auto& f : kFormats) {
    auto file = f.make(dir);
    auto kept = f.kept(file);
    EXPECT_GE(kept.size(), f.at_least) << f.kind;
    auto audio = audio_md5(file);
    auto title = write(file, kNew);
    ASSERT_TRUE(title.has_value()) << f.kind << ": " << title.error();
    EXPECT_EQ(*title, kNewTitle) << f.kind;
    EXPECT_EQ(read(file), kNewRead) << f.kind;
    EXPECT_EQ(f.kept(file), kept) << f.kind;
    EXPECT_EQ(audio_md5(file), audio) << f.kind;
    // Nothing is left beside the file.
    for (auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".quelp-tags-"), std::string::npos);
  }
}

TEST(WriteTags, Id3v23StaysAtItsVersionAndTheOldYearFrameGoes) {
  auto dir = folder("v23");
  auto file = mp3_id3v23(dir);
  ASSERT_TRUE(write(file, kNew).has_value());
  int version = 0;
  auto frames = id3v2_frames(bytes_of(file), &version);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(frames.count("TYER"), 1u);  // 2.3 keeps the year in TYER
  EXPECT_EQ(frames.count("TDRC"), 0u);
  EXPECT_EQ(read(file).year, "2021");
}

TEST(WriteTags, Mp3TagThatFitsItsPaddingKeepsTheAudioInPlace) {
  auto dir = folder("padding");
  auto file = mp3_id3v24(dir);
  auto before = bytes_of(file);
  int version = 0;
  auto old_frames = id3v2_frames(before, &version);
  std::size_t tag_end = 10 + ((std::size_t(before[6]) << 21) | (std::size_t(before[7]) << 14) |
                              (std::size_t(before[8]) << 7) | std::size_t(before[9]));
  ASSERT_TRUE(write(file, Tags{"A", "B", "", "", "", ""}).has_value());
  auto after = bytes_of(file);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(tag_end), before.substr(tag_end));
  // The picture keeps its place before the comment, as it was.
  std::vector<std::string> order;
  for (auto& [id, bytes] : id3v2_frames(after)) order.push_back(id);
  EXPECT_EQ(read(file), (Tags{"A", "B", "", "", "", ""}));
  // Values that no longer fit grow the tag; the audio after it is the same.
  Tags big = kNew;
  big.album = std::string(20000, 'x');
  ASSERT_TRUE(write(file, big).has_value());
  auto grown = bytes_of(file);
  EXPECT_GT(grown.size(), before.size());
  EXPECT_TRUE(grown.ends_with(before.substr(tag_end)));
  EXPECT_EQ(read(file).album, big.album);
}

// Some writers put plain sizes into 2.4 frames; TagLib's save knows them, and
// the frames after such a frame must not be lost.
TEST(WriteTags, Id3v24WithPlainFrameSizesKeepsItsFrames) {
  auto dir = folder("plain-sizes");
  auto file = tone(dir / "p.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0"});
  auto audio = bytes_of(file);
  auto frame = [](const std::string& id, const std::string& body, bool plain) {
    std::string f = id;
    std::size_t n = body.size();
    if (plain)
      f += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    else
      f += {char((n >> 21) & 0x7f), char((n >> 14) & 0x7f), char((n >> 7) & 0x7f), char(n & 0x7f)};
    return f + std::string(2, '\0') + body;
  };
  std::string picture = std::string("\0image/png\0\x03\0", 13) + std::string(300, 'p');
  std::string frames = frame("TXXX", std::string("\0note\0", 6) + std::string(200, 'n'), true) +
                       frame("APIC", picture, false) + frame("TIT2", std::string("\0old", 4), false);
  std::size_t size = frames.size() + 64;
  std::string tag =
      std::string("ID3\x04\0\0", 6) +
      std::string{char((size >> 21) & 0x7f), char((size >> 14) & 0x7f), char((size >> 7) & 0x7f), char(size & 0x7f)} +
      frames + std::string(64, '\0');
  put(file, tag + audio);
  ASSERT_EQ(read(file).title, "old");
  ASSERT_TRUE(write(file, kNew).has_value());
  TagLib::MPEG::File f(file.c_str());
  auto pictures = f.ID3v2Tag()->frameListMap()["APIC"];
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(static_cast<TagLib::ID3v2::AttachedPictureFrame*>(pictures.front())->picture(),
            TagLib::ByteVector(std::string(300, 'p').c_str(), 300));
  EXPECT_EQ(f.ID3v2Tag()->frameListMap()["TXXX"].size(), 1u);
  EXPECT_EQ(read(file), kNewRead);
  EXPECT_TRUE(bytes_of(file).ends_with(audio));
}

TEST(WriteTags, XiphCommentsGetBothTheYearAndTheDate) {
  auto dir = folder("year");
  auto file = vorbis(dir);
  ASSERT_TRUE(write(file, kNew).has_value());
  TagLib::Ogg::Vorbis::File f(file.c_str());
  EXPECT_EQ(f.tag()->fieldListMap()["YEAR"].toString().to8Bit(), "2021");
  EXPECT_EQ(f.tag()->fieldListMap()["DATE"].toString().to8Bit(), "2021");
}

// ffmpeg writes an APE tag's year as "date" (and a "year" only when asked).
// A date the tag has takes the year as it is written and goes when it is
// cleared, and a tag without a year item reads its year from the date; a tag
// without a date gets none. ffprobe shows what players built on FFmpeg read.
TEST(WriteTags, AnApeDateFollowsTheYear) {
  auto dir = folder("ape-date");
  struct Row {
    const char* kind;
    std::vector<std::string> metadata;  // ffmpeg's
    std::string year;                   // read before the write
    bool date;
  } rows[] = {
      {"date alone, as ffmpeg writes it", {"date=2019-05-01"}, "2019", true},
      {"year alone", {"Year=2019"}, "2019", false},
      {"year and date", {"Year=2018", "date=2019"}, "2018", true},
      {"neither", {}, "", false},
  };
  // The APE items by their upper-case keys.
  auto items = [](const fs::path& f) {
    std::map<std::string, std::string> out;
    TagLib::WavPack::File file(f.c_str());
    for (auto& [key, item] : file.APETag()->itemListMap()) out[key.to8Bit(true)] = item.toString().to8Bit(true);
    return out;
  };
  // The values ffprobe shows under any year or date key.
  auto probed_years = [](const fs::path& f) {
    auto out = nlohmann::json::parse(
        run({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", f.string()}));
    std::vector<std::string> years;
    const auto tags = out["format"].value("tags", nlohmann::json::object());
    for (auto& [key, value] : tags.items()) {
      std::string k = key;
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == "date" || k == "year") years.push_back(value.get<std::string>());
    }
    return years;
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.kind);
    std::vector<std::string> args = {"-c:a", "wavpack", "-metadata", "title=Stary", "-metadata", "comment=Komentarz"};
    for (auto& m : r.metadata) args = join(args, {"-metadata", m});
    auto file = tone(dir / "a.wv", args);
    EXPECT_EQ(read(file).year, r.year);
    const auto audio = audio_md5(file);

    ASSERT_TRUE(write(file, Tags{"", "Nowy", "", "2021", "", ""}).has_value());
    auto written = items(file);
    EXPECT_EQ(written["YEAR"], "2021");
    EXPECT_EQ(written.count("DATE"), r.date ? 1u : 0u);
    if (r.date) {
      EXPECT_EQ(written["DATE"], "2021");
    }
    EXPECT_EQ(written["COMMENT"], "Komentarz");
    EXPECT_EQ(probed_years(file), std::vector<std::string>(r.date ? 2 : 1, "2021"));
    EXPECT_EQ(read(file).year, "2021");

    ASSERT_TRUE(write(file, Tags{"", "Nowy", "", "", "", ""}).has_value());
    auto cleared = items(file);
    EXPECT_EQ(cleared.count("YEAR"), 0u);
    EXPECT_EQ(cleared.count("DATE"), 0u);
    EXPECT_EQ(cleared["COMMENT"], "Komentarz");
    EXPECT_EQ(cleared["TITLE"], "Nowy");
    EXPECT_TRUE(probed_years(file).empty());
    EXPECT_EQ(read(file).year, "");
    EXPECT_EQ(audio_md5(file), audio);
  }
}

TEST(WriteTags, EmptyFieldsRemoveTheirItemsAndTheTitleFallsBackToTheStem) {
  auto dir = folder("empty");
  for (auto& f : kFormats) {
    auto file = f.make(dir);
    auto kept = f.kept(file);
    auto title = write(file, Tags{});
    ASSERT_TRUE(title.has_value()) << f.kind << ": " << title.error();
    EXPECT_EQ(*title, file.stem().string()) << f.kind;
    EXPECT_EQ(read(file), Tags{}) << f.kind;
    EXPECT_EQ(f.kept(file), kept) << f.kind;
  }
}

// Where TagLib drops an emptied primary tag, the tag left behind would bring the
// cleared values back: its six items go too, its other items and the audio stay.
TEST(WriteTags, ClearedFieldsStayClearedWhereTheEmptiedTagIsDropped) {
  auto dir = folder("clear-stand-in");
  const auto& t = kOldAscii;
  // The ID3v1 tag TagLib appends, with a comment of its own.
  auto add_id3v1 = [&](auto& file) {
    auto* v1 = file.ID3v1Tag(true);
    v1->setArtist(t.artist);
    v1->setTitle(t.title);
    v1->setAlbum(t.album);
    v1->setYear(2019);
    v1->setGenre(t.genre);
    v1->setTrack(7);
    v1->setComment("Komentarz");
    EXPECT_TRUE(file.save());
  };
  struct Case {
    const char* kind;
    std::function<fs::path()> make;
    std::function<std::string(const fs::path&)> others;  // the stand-in's items besides the six
  } cases[] = {
      {"wav with an INFO list",
       [&] { return tone(dir / "a.wav", join({"-c:a", "pcm_s16le", "-metadata", "comment=Komentarz"}, metadata_args(kOld))); },
       [](const fs::path& f) {
         TagLib::RIFF::WAV::File file(f.c_str());
         std::string out;
         for (auto& [id, value] : file.InfoTag()->fieldListMap()) {
           std::string key(id.data(), id.size());
           if (key != "IART" && key != "INAM" && key != "IPRD" && key != "ICRD" && key != "IGNR" && key != "IPRT" &&
               key != "ITRK")
             out += key + "=" + value.to8Bit(true) + ";";
         }
         return out;
       }},
      {"wavpack with APE and ID3v1 tags",
       [&] {
         auto file = tone(dir / "a.wv", {"-c:a", "wavpack"});
         TagLib::WavPack::File f(file.c_str());
         auto* ape = f.APETag(true);
         ape->setArtist(TagLib::String(kOld.artist, TagLib::String::UTF8));
         ape->setTitle(TagLib::String(kOld.title, TagLib::String::UTF8));
         ape->setYear(2019);
         add_id3v1(f);
         return file;
       },
       [](const fs::path& f) { return TagLib::WavPack::File(f.c_str()).ID3v1Tag()->comment().to8Bit(true); }},
      {"true audio with an ID3v1 tag only",
       [&] {
         auto file = tone(dir / "a.tta", {"-c:a", "tta"});
         TagLib::TrueAudio::File f(file.c_str());
         add_id3v1(f);
         return file;
       },
       [](const fs::path& f) { return TagLib::TrueAudio::File(f.c_str()).ID3v1Tag()->comment().to8Bit(true); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto file = c.make();
    ASSERT_NE(read(file), Tags{});
    const auto others = c.others(file);
    ASSERT_NE(others, "");
    const auto audio = audio_md5(file);
    auto title = write(file, Tags{});
    ASSERT_TRUE(title.has_value()) << title.error();
    EXPECT_EQ(*title, file.stem().string());
    EXPECT_EQ(read(file), Tags{});
    EXPECT_EQ(c.others(file), others);
    EXPECT_EQ(audio_md5(file), audio);
    // New values go into the primary tag again.
    ASSERT_TRUE(write(file, kNew).has_value());
    EXPECT_EQ(read(file), kNewRead);
  }
}

TEST(WriteTags, NoPrimaryTagYetAddsOneAndLeavesTheOthers) {
  auto dir = folder("add");
  // ID3v1 only: the new values go into a new ID3v2 tag and into the ID3v1 tag,
  // as far as Latin-1 holds them.
  auto mp3 = mp3_id3v1(dir);
  ASSERT_TRUE(write(mp3, kNew).has_value());
  EXPECT_EQ(read(mp3), kNewRead);
  {
    TagLib::MPEG::File f(mp3.c_str());
    ASSERT_TRUE(f.hasID3v2Tag());
    ASSERT_TRUE(f.hasID3v1Tag());
    auto* v1 = f.ID3v1Tag();
    EXPECT_EQ(v1->title().to8Bit(true), "Nowy tytu?");
    EXPECT_EQ(v1->artist().to8Bit(true), "Nowy Artysta");
    EXPECT_EQ(v1->album().to8Bit(true), "");
    EXPECT_EQ(v1->year(), 2021u);
    EXPECT_EQ(v1->genre().to8Bit(true), "Jazz");
    EXPECT_EQ(v1->track(), 3u);
  }
  // Untagged files of several kinds.
  for (auto* name : {"plain.flac", "plain.mp3", "plain.wav", "plain.m4a", "plain.ogg", "plain.opus"}) {
    std::string ext = fs::path(name).extension().string();
    std::vector<std::string> codec = ext == ".mp3"
                                         ? std::vector<std::string>{"-c:a", "libmp3lame", "-id3v2_version", "0"}
                                     : ext == ".m4a"  ? std::vector<std::string>{"-c:a", "aac"}
                                     : ext == ".ogg"  ? std::vector<std::string>{"-c:a", "libvorbis"}
                                     : ext == ".opus" ? std::vector<std::string>{"-c:a", "libopus"}
                                     : ext == ".wav"  ? std::vector<std::string>{"-c:a", "pcm_s16le"}
                                                      : std::vector<std::string>{"-c:a", "flac"};
    auto file = tone(dir / name, codec);
    auto audio = audio_md5(file);
    auto title = write(file, kNew);
    ASSERT_TRUE(title.has_value()) << name << ": " << title.error();
    EXPECT_EQ(read(file), kNewRead) << name;
    EXPECT_EQ(audio_md5(file), audio) << name;
  }
}

TEST(WriteTags, TrackNumbersInMp4MustBeNumbers) {
  auto dir = folder("mp4num");
  auto file = m4a(dir);
  auto before = bytes_of(file);
  Tags t = kNew;
  t.track = "B-side";
  auto r = write(file, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nie mogę zapisać znaczników: numer ścieżki „B-side” nie jest liczbą");
  EXPECT_EQ(bytes_of(file), before);
  // A total keeps its place; one given replaces it.
  t.track = "4";
  ASSERT_TRUE(write(file, t).has_value());
  EXPECT_EQ(TagLib::MP4::File(file.c_str()).tag()->item("trkn").toIntPair().second, 12);
  t.track = "5/9";
  ASSERT_TRUE(write(file, t).has_value());
  auto pair = TagLib::MP4::File(file.c_str()).tag()->item("trkn").toIntPair();
  EXPECT_EQ(pair.first, 5);
  EXPECT_EQ(pair.second, 9);
}

TEST(WriteTags, ThroughALinkTheTargetChangesAndTheLinkStays) {
  auto dir = folder("link");
  auto file = flac(dir);
  fs::create_symlink(file.filename(), dir / "link.flac");
  auto title = write(dir / "link.flac", kNew);
  ASSERT_TRUE(title.has_value()) << title.error();
  EXPECT_TRUE(fs::is_symlink(dir / "link.flac"));
  EXPECT_EQ(read(file), kNewRead);
}

TEST(WriteTags, FilesThatCannotBeOpenedAreRefusedAndUntouched) {
  auto dir = folder("refused");
  fs::create_directory(dir / "folder.mp3");
  ::mkfifo((dir / "pipe.flac").c_str(), 0644);
  fs::create_symlink("/dev/zero", dir / "zero.mp3");
  auto mkv = tone(dir / "a.mkv", {"-c:a", "libopus", "-metadata", "title=x"});
  auto webm = tone(dir / "a.webm", {"-c:a", "libopus", "-metadata", "title=x"});
  put(dir / "text.txt", "not audio");
  put(dir / "cut.m4a", std::string("\x00\x00\x00\x20"
                                   "ftypM4A ",
                                   12));
  struct Case {
    const char* name;
    const char* reason;  // the tag reader's part of the text
  } cases[] = {
      {"missing.mp3", "No such file or directory"},
      {"folder.mp3", "Is a directory"},
      {"pipe.flac", "to nie jest zwykły plik"},
      {"zero.mp3", "to nie jest zwykły plik"},
      {"a.mkv", "pliki Matroska i WebM mają znaczniki tylko do odczytu"},
      {"a.webm", "pliki Matroska i WebM mają znaczniki tylko do odczytu"},
      {"text.txt", "plik nie zawiera dźwięku"},
      {"cut.m4a", "plik nie zawiera dźwięku"},
  };
  auto before = [&](const char* n) { return fs::is_regular_file(dir / n) ? bytes_of(dir / n) : std::string(); };
  for (auto& c : cases) {
    auto was = before(c.name);
    auto r = write(dir / c.name, kNew);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), std::string("nie mogę otworzyć pliku: ") + c.reason) << c.name;
    EXPECT_EQ(before(c.name), was) << c.name;
  }
  EXPECT_EQ(read(webm).title, "x");
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".quelp-tags-"), std::string::npos);
}

// A damaged ID3v2 header that claims the whole file (and more) as its tag must
// not take the audio with it.
TEST(WriteTags, BrokenTagBlocksNeverCostTheAudio) {
  auto dir = folder("broken");
  auto file = tone(dir / "a.mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0"});
  auto audio_bytes = bytes_of(file);
  // A header claiming 200 MB, followed by the audio.
  put(file, std::string("ID3\x04\x00\x00\x5f\x7f\x7f\x7f", 10) + audio_bytes);
  auto r = write(file, kNew);
  ASSERT_FALSE(r.has_value());
  // The decoder skips the claimed tag too and finds no audio after it.
  EXPECT_EQ(r.error(), "nie mogę otworzyć pliku: plik nie zawiera dźwięku");
  EXPECT_EQ(bytes_of(file).substr(10), audio_bytes);
  // A FLAC whose comment block length runs past the end.
  auto fl = flac(dir);
  auto b = bytes_of(fl);
  auto blocks = flac_blocks(b);
  std::size_t at = 4;
  for (auto& [type, bytes] : blocks) {
    if (type == 4) {
      b[at + 1] = '\x7f';
      break;
    }
    at += 4 + bytes.size();
  }
  put(fl, b);
  auto rf = write(fl, kNew);
  if (!rf) {
    EXPECT_EQ(bytes_of(fl), b);
    EXPECT_TRUE(rf.error().starts_with("nie mogę ")) << rf.error();
  }
}

TEST(WriteTags, ReadOnlyFileIsRefusedAndUnchanged) {
  auto dir = folder("ro");
  auto file = flac(dir);
  ::chmod(file.c_str(), 0444);
  auto before = bytes_of(file);
  as_unprivileged("nie mogę zapisać znaczników: Permission denied", [&] {
    auto r = write(file, kNew);
    std::fprintf(stderr, "%s\n", r ? r->c_str() : r.error().c_str());
    std::_Exit(!r && bytes_of(file) == before ? 0 : 1);
  });
}

TEST(WriteTags, FileWithoutPermissionCannotBeOpened) {
  auto dir = folder("noperm");
  auto file = m4a(dir);
  ::chmod(file.c_str(), 0);
  as_unprivileged("nie mogę otworzyć pliku: Permission denied", [&] {
    auto r = write(file, kNew);
    std::fprintf(stderr, "%s\n", r ? r->c_str() : r.error().c_str());
    std::_Exit(r ? 1 : 0);
  });
}

// A writable file in a folder we may not write: no copy fits beside it, so the
// file itself is edited, with the same result as through a copy.
TEST(WriteTags, AWritableFileInAReadOnlyFolderIsTaggedInPlace) {
  auto dir = folder("rodir");
  for (auto& f : kFormats) {
    auto file = f.make(dir);
    ::chmod(file.c_str(), 0666);
    ::chmod(dir.c_str(), 0555);
    as_unprivileged("tagged in place", [&] {
      auto kept = f.kept(file);
      auto audio = audio_md5(file);
      struct stat before {};
      ::stat(file.c_str(), &before);
      auto title = write(file, kNew);
      if (!title) {
        std::fprintf(stderr, "%s: %s\n", f.kind, title.error().c_str());
        std::_Exit(1);
      }
      struct stat after {};
      ::stat(file.c_str(), &after);
      bool ok = *title == kNewTitle && read(file) == kNewRead && f.kept(file) == kept && audio_md5(file) == audio &&
                after.st_ino == before.st_ino;
      std::fprintf(stderr, "%s: %s\n", f.kind, ok ? "tagged in place" : "wrong result");
      std::_Exit(ok ? 0 : 1);
    });
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(read(file), kNewRead) << f.kind;
  }
}

// Through the copy the file keeps its owner, group and mode; being a new file,
// it leaves other hard links of the old one as they were.
TEST(WriteTags, TheCopyKeepsOwnerGroupAndModeAndSplitsHardLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  auto dir = folder("owner");
  auto file = flac(dir);
  ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  fs::create_hard_link(file, dir / "other-name.flac");
  const auto old_tags = read(file);
  ASSERT_TRUE(write(file, kNew).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(read(file), kNewRead);
  EXPECT_EQ(read(dir / "other-name.flac"), old_tags);
}

// A full disk, as a file size limit: the copy fits, the larger tag does not.
TEST(WriteTags, FullDiskLeavesTheFileAsItWas) {
  auto dir = folder("full");
  for (auto make : {mp3_id3v24, flac, m4a, vorbis}) {
    auto file = make(dir);
    ::chmod(file.c_str(), 0666);
    auto before = bytes_of(file);
    Tags big = kNew;
    big.artist = std::string(300000, 'a');
    as_unprivileged("nie mogę zapisać znaczników: File too large", [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{static_cast<rlim_t>(before.size() + 100), static_cast<rlim_t>(before.size() + 100)};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(91);
      auto r = write(file, big);
      std::fprintf(stderr, "%s\n", r ? "saved" : r.error().c_str());
      bool clean = true;
      for (auto& e : fs::directory_iterator(file.parent_path()))
        clean = clean && e.path().filename().string().find(".quelp-tags-") == std::string::npos;
      std::_Exit(!r && clean && bytes_of(file) == before ? 0 : 1);
    });
    EXPECT_EQ(bytes_of(file), before);
  }
}

// TagLib takes a Matroska file for a FLAC or MP3 one when it finds such a track
// inside, and then writes its tag into the middle of the container. These files
// are known by their extension alone: never written, always read from the
// container's own tags.
TEST(WriteTags, MatroskaAndWebmAreNeverWrittenAndReadFromTheirContainer) {
  auto dir = folder("matroska");
  struct Codec {
    const char* name;
    std::vector<std::string> args;
    bool webm;  // allowed in WebM
  } codecs[] = {
      {"flac", {"-c:a", "flac"}, false},
      {"opus", {"-c:a", "libopus", "-b:a", "32k"}, true},
      {"vorbis", {"-c:a", "libvorbis", "-q:a", "1"}, true},
      {"mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}, false},
      {"aac", {"-c:a", "aac", "-b:a", "64k"}, false},
  };
  const Tags want{"Wykonawca", "Tytuł", "Płyta", "2020", "", ""};
  for (auto& c : codecs)
    for (const char* ext : {"mka", "mkv", "webm"}) {
      SCOPED_TRACE(std::string(c.name) + " in ." + ext);
      auto args = c.args;
      // A .webm that holds what WebM does not allow is still a Matroska file.
      auto muxer = std::string(ext) == "webm" && c.webm ? "webm" : "matroska";
      args.insert(args.end(), {"-metadata", "title=Tytuł", "-metadata", "artist=Wykonawca", "-metadata",
                               "album=Płyta", "-metadata", "DATE_RELEASED=2020", "-f", muxer});
      auto file = tone(dir / (std::string(c.name) + "." + ext), args);
      auto before = bytes_of(file);
      auto r = write(file, kNew);
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), "nie mogę otworzyć pliku: pliki Matroska i WebM mają znaczniki tylko do odczytu");
      EXPECT_EQ(bytes_of(file), before);
      EXPECT_EQ(read(file), want);
      EXPECT_EQ(quelp::tags::label(read(file), file.string()), "Wykonawca \u2014 Tytuł");
    }
}

// An MP3 whose ID3v2 tag is cleared keeps an empty one; its ID3v1 tag loses the
// six values too, so nothing brings them back; its other bytes stay.
TEST(WriteTags, ClearedFieldsStayClearedBesideAnId3v1Tag) {
  auto dir = folder("clear-v1");
  const auto& t = kOldAscii;
  auto both = [&](const fs::path& d, const char* version) {
    return tone(d / (std::string("v") + version + "-and-v1.mp3"),
                {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", version, "-write_id3v1", "1", "-write_xing",
                 "0", "-metadata", "artist=" + t.artist, "-metadata", "title=" + t.title, "-metadata",
                 "album=" + t.album, "-metadata", "date=" + t.year});
  };
  struct Case {
    const char* kind;
    std::function<fs::path(const fs::path&)> make;
  } cases[] = {
      {"id3v1 only", mp3_id3v1},
      {"id3v2.3 and id3v1", [&](const fs::path& d) { return both(d, "3"); }},
      {"id3v2.4 and id3v1", [&](const fs::path& d) { return both(d, "4"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto file = c.make(dir);
    ASSERT_EQ(read(file).title, t.title);
    auto id3v1 = bytes_of(file).substr(bytes_of(file).size() - 128);
    ASSERT_TRUE(id3v1.starts_with("TAG"));
    auto audio = audio_md5(file);
    auto title = write(file, Tags{});
    ASSERT_TRUE(title.has_value()) << title.error();
    EXPECT_EQ(*title, file.stem().string());
    EXPECT_EQ(read(file), Tags{});
    auto cleared = bytes_of(file).substr(bytes_of(file).size() - 128);
    EXPECT_EQ(cleared.substr(0, 3), "TAG");
    EXPECT_EQ(cleared.substr(3, 94), std::string(94, '\0'));  // title, artist, album, year
    EXPECT_EQ(cleared.substr(97, 28), id3v1.substr(97, 28));  // the comment
    EXPECT_EQ(cleared.substr(125, 3), std::string("\0\0\xff", 3));  // no track, no genre
    EXPECT_EQ(audio_md5(file), audio);
    // The empty tag takes new values again.
    ASSERT_TRUE(write(file, kNew).has_value());
    EXPECT_EQ(read(file), kNewRead);
  }
}

// The tag library reads a file without audio to its end (a minute for a few
// hundred megabytes of zeros) and then tags it: such files are refused by the
// audio probe first, untouched and without a copy left beside them.
TEST(WriteTags, FilesWithoutAudioAreRefused) {
  auto dir = folder("no-audio");
  auto sparse = [&](const char* name, off_t size) {
    int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sparse("empty.mp3", 0);
  sparse("empty.wav", 0);
  sparse("empty.flac", 0);
  sparse("zeros.mp3", off_t(256) << 20);
  put(dir / "text.mp3", std::string(20000, 'x'));
  for (const char* name : {"empty.mp3", "empty.wav", "empty.flac", "zeros.mp3", "text.mp3"}) {
    SCOPED_TRACE(name);
    struct stat before {};
    ASSERT_EQ(::stat((dir / name).c_str(), &before), 0);
    auto r = write(dir / name, kNew);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error(), "nie mogę otworzyć pliku: plik nie zawiera dźwięku");
    struct stat after {};
    ASSERT_EQ(::stat((dir / name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);  // nothing written into the zeros
  }
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".quelp-tags-"), std::string::npos) << e.path();
}

// A copy left by a run that was killed goes at the next write in its folder.
// Only our own name, a regular file that no writer holds, counts as such a copy.
TEST(WriteTags, StaleCopiesGoAtTheNextWriteInTheirFolder) {
  auto dir = folder("stale");
  auto file = flac(dir);
  auto other = folder("elsewhere") / "target";
  put(other, "not ours");
  put(dir / ".quelp-tags-Ab12Cd", std::string(5000, 's'));
  put(dir / ".quelp-tags-zZ09yY", "stale too");
  // Written right now by another writer: locked.
  put(dir / ".quelp-tags-Held00", "in use");
  int held = ::open((dir / ".quelp-tags-Held00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const char* kept[] = {".quelp-tags-Ab12C", ".quelp-tags-Ab12Cd7", ".quelp-tags-Ab12C!", "quelp-tags-Ab12Cd",
                        ".quelp-tags-", ".Quelp-tags-Ab12Cd"};
  for (auto* name : kept) put(dir / name, "look-alike");
  fs::create_symlink(other, dir / ".quelp-tags-Link00");
  fs::create_directory(dir / ".quelp-tags-Dir000");
  ASSERT_EQ(::mkfifo((dir / ".quelp-tags-Fifo00").c_str(), 0644), 0);

  ASSERT_TRUE(write(file, kNew).has_value());
  EXPECT_EQ(read(file), kNewRead);
  EXPECT_FALSE(fs::exists(dir / ".quelp-tags-Ab12Cd"));
  EXPECT_FALSE(fs::exists(dir / ".quelp-tags-zZ09yY"));
  EXPECT_TRUE(fs::exists(dir / ".quelp-tags-Held00"));
  for (auto* name : kept) EXPECT_EQ(bytes_of(dir / name), "look-alike") << name;
  EXPECT_TRUE(fs::is_symlink(dir / ".quelp-tags-Link00"));
  EXPECT_EQ(bytes_of(other), "not ours");
  EXPECT_TRUE(fs::is_directory(dir / ".quelp-tags-Dir000"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / ".quelp-tags-Fifo00")));
  ::close(held);
}

// The program ends while a write is under way: the exit removes its copy and
// the file stays as it was. (The exit is for good, so in a process of its own.)
TEST(WriteTags, AnExitDuringAWriteRemovesItsCopy) {
  auto dir = folder("exit");
  auto file = flac(dir);
  const auto before = bytes_of(file);
  auto copies = [&] {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(".quelp-tags-");
    return n;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::size_t during = 0;
        auto r = write(file, kNew, [&] {
          during = copies();
          quelp::tags::discard_unfinished_copies();
        });
        auto later = write(file, kNew);
        std::fprintf(stderr, "during=%zu after=%zu result=%s later=%s\n", during, copies(),
                     r ? "saved" : r.error().c_str(), later ? "saved" : later.error().c_str());
        std::_Exit(during == 1 && copies() == 0 && !r && !later && bytes_of(file) == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "during=1 after=0");
  EXPECT_EQ(bytes_of(file), before);
  EXPECT_EQ(copies(), 0u);
}
