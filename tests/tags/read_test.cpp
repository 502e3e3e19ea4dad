/*
 * Makes audio files on disk and checks what read, lyrics and label return for them, from ordinary
 * tags through damaged input to very large tags. A test takes its own folder, creates files with
 * tone or a ready fixture, at times edits them through TagLib, and compares the result with the
 * expected value. Those edits sit in inner blocks so that the TagLib file is closed before read
 * opens the path. Input that can't be used gives an empty Tags and not an error, while lyrics
 * tells a missing item (nullopt) from an empty one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tags/audio_files.hpp"
#include "tags/tags.hpp"

using namespace fixtures;
using quelp::tags::read;
using quelp::tags::Tags;

TEST(ReadTags, PrimaryTagOfEachFileType) {
  auto dir = folder("files");
  struct Case {
    const char* kind;
    std::function<fs::path(const fs::path&)> make;
    Tags want;
  } cases[] = {
      {"mp3 id3v2.4", mp3_id3v24, kOld},
      {"mp3 id3v2.3 by ffmpeg", mp3_id3v23, kOld},
      {"mp3 with only id3v1", mp3_id3v1, kOldAscii},
      {"flac", flac, kOld},
      {"ogg vorbis", vorbis, kOld},
      {"opus", opus, kOld},
      {"m4a", m4a, kOld},
      {"wav with only a RIFF INFO list", wav, kOld},
      {"untagged wav",
       [](const fs::path& d) {
         return tone(d / "plain.wav", {"-c:a", "pcm_s16le"});
       },
       Tags{}},
      {"untagged flac",
       [](const fs::path& d) {
         return tone(d / "plain.flac", {"-c:a", "flac"});
       },
       Tags{}},
      {"untagged mp3",
       [](const fs::path& d) {
         // Version 0 keeps ffmpeg from writing an ID3v2 tag, which it would otherwise add to an
         // mp3.
         return tone(d / "plain.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0"});
       },
       Tags{}},
  };
  for (auto& c : cases) {
    auto file = c.make(dir);
    EXPECT_EQ(read(file), c.want) << c.kind;
    // A file the user may only read reads the same.
    ::chmod(file.c_str(), 0444);
    EXPECT_EQ(read(file), c.want) << c.kind << " (read-only)";
  }
}

TEST(ReadTags, NumbersWithoutLeadingZerosAndGenreReferences) {
  auto dir = folder("numbers");
  auto file = tone(dir / "n.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0"});
  {
    TagLib::MPEG::File f(file.c_str());
    auto* tag = f.ID3v2Tag(true);
    auto text = [&](const char* id, const char* value) {
      auto* fr = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::Latin1);
      fr->setText(value);
      tag->addFrame(fr);
    };
    // The leading zero and the total both go: "03/09" reads as "3".
    text("TRCK", "03/09");
    text("TDRC", "2007-05-01T10:00");
    // A reference into the ID3v1 genre list, where 17 is Rock.
    text("TCON", "(17)");
    text("TIT2", "  spaced  ");
    // Saving as 2.3 turns the TDRC date into that version's own date frames, so the year is read
    // back through them. StripOthers leaves no other tag that could supply a value.
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3));
  }
  EXPECT_EQ(read(file), (Tags{"", "  spaced  ", "", "2007", "Rock", "3"}));
  // read keeps the spaces of this ID3v2 title and label trims them; with no artist the label is
  // the title alone.
  EXPECT_EQ(quelp::tags::label(read(file), file.string()), "spaced");
}

TEST(ReadTags, MatroskaAndWebmFromTheContainerTags) {
  auto dir = folder("mkv");
  // The container keeps "title" in lower case; an artist of spaces falls through
  // to the performer; the release date beats the date given first.
  auto args = std::vector<std::string>{"-c:a",      "libopus",    "-metadata", "title=x",
                                       "-metadata", "ARTIST=   ", "-metadata", "PERFORMER=P",
                                       "-metadata", "DATE=1999",  "-metadata", "DATE_RELEASED=2001-02-03",
                                       "-metadata", "ALBUM= L ",  "-metadata", "TRACK=3/12"};
  // Unlike the ID3v2 values above, the album loses its spaces and the track keeps its total,
  // "3/12". The date is still cut to its year, "2001-02-03" to "2001".
  Tags want{"P", "x", "L", "2001", "", "3/12"};
  EXPECT_EQ(read(tone(dir / "a.webm", args)), want);
  EXPECT_EQ(read(tone(dir / "a.MKA", args)), want);
  // A copy holds the same bytes, so a different result could only come from the extension.
  fs::copy_file(dir / "a.webm", dir / "a.weba");
  EXPECT_EQ(read(dir / "a.weba"), want);
  fs::copy_file(dir / "a.webm", dir / "a.mkv");
  EXPECT_EQ(read(dir / "a.mkv"), want);
  // Only the Matroska and WebM extensions get the fallback.
  fs::copy_file(dir / "a.webm", dir / "b.opus");
  EXPECT_EQ(read(dir / "b.opus"), Tags{});
  // Not Matroska at all.
  put(dir / "junk.mka", std::string(5000, 'x'));
  EXPECT_EQ(read(dir / "junk.mka"), Tags{});
}

// A stream's name ("Stereo", "Commentary") is not the track's title: without a
// title of the whole file the entry is named after the file.
TEST(ReadTags, MatroskaTitlesComeFromTheSegmentOnly) {
  auto dir = folder("mkvstream");
  struct Case {
    const char* name;
    // Arguments for ffmpeg: "-metadata:s:a:0" tags the first audio stream, plain "-metadata" the
    // whole file.
    std::vector<std::string> metadata;
    Tags want;
  } cases[] = {
      {"only a stream title", {"-metadata:s:a:0", "title=Stereo", "-metadata", "ARTIST=A"}, {"A", "", "", "", "", ""}},
      {"both", {"-metadata:s:a:0", "title=Stereo", "-metadata", "title=Utwór"}, {"", "Utwór", "", "", "", ""}},
      {"a stream artist still counts", {"-metadata:s:a:0", "ARTIST=S"}, {"S", "", "", "", "", ""}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-c:a", "libopus"};
    args.insert(args.end(), c.metadata.begin(), c.metadata.end());
    // Files are named t0, t1, t2 in table order, and the label check after the loop needs t0 to be
    // the row with only a stream title.
    auto file = tone(dir / ("t" + std::to_string(n++) + ".mka"), args);
    EXPECT_EQ(read(file), c.want);
  }
  // No title: the entry is named after the file, not "A — Stereo".
  EXPECT_EQ(quelp::tags::label(read(dir / "t0.mka"), (dir / "t0.mka").string()), "t0");
}

// Opening a pipe that has no writer can block and /dev/zero never ends, so a failure here may be a
// hang and not just a wrong value. The binary strings carry explicit lengths because they contain
// NUL bytes, at which a plain literal would be cut.
TEST(ReadTags, BadInputReadsAsUntagged) {
  auto dir = folder("bad");
  fs::create_directory(dir / "folder.mp3");
  ::mkfifo((dir / "pipe.mp3").c_str(), 0644);
  ::mkfifo((dir / "pipe.webm").c_str(), 0644);
  fs::create_symlink("/dev/zero", dir / "zero.flac");
  fs::create_symlink("/dev/zero", dir / "zero.mka");
  // A header that claims a tag far larger than the file, then garbage.
  put(dir / "huge-id3.mp3", std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10) + std::string(4096, '\xAB'));
  // A FLAC whose first block claims more bytes than the file has.
  put(dir / "cut.flac", std::string("fLaC\x00\xff\xff\xff", 8) + std::string(100, '\0'));
  // MP4 atoms cut short.
  put(dir / "cut.m4a", std::string("\x00\x00\x00\x20"
                                   "ftypM4A \x00\x00\x00\x00"
                                   "M4A mp42isom\x00\x00\x10\x00moov",
                                   36));
  put(dir / "random.ogg", std::string(70000, '\x5a'));
  put(dir / "empty.opus", "");
  {
    // A sparse gigabyte: nothing in it may be read whole.
    int fd = ::open((dir / "sparse.mp3").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // Extends the empty file to 2^30 = 1073741824 bytes without writing any data.
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
    ::close(fd);
  }
  for (const char* name : {"missing.mp3", "folder.mp3", "pipe.mp3", "pipe.webm", "zero.flac", "zero.mka",
                           "huge-id3.mp3", "cut.flac", "cut.m4a", "random.ogg", "empty.opus", "sparse.mp3"}) {
    EXPECT_EQ(read(dir / name), Tags{}) << name;
    EXPECT_EQ(quelp::tags::lyrics(dir / name), std::nullopt) << name;
  }
}

// Reading is bounded, but not so tightly that a tag with large pictures is cut.
TEST(ReadTags, TagsWithLargePicturesReadWhole) {
  auto dir = folder("large");
  std::string noise(8 << 20, '\0');
  // Varied bytes that are the same on each run: the shift drops 13 bits and the cast keeps the low
  // 8 of the rest, so i = 1 gives 324027 and the byte 0xBB.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  TagLib::ByteVector big(noise.data(), static_cast<unsigned>(noise.size()));
  auto mp3 = tone(dir / "big.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0"});
  {
    TagLib::MPEG::File f(mp3.c_str());
    auto* tag = f.ID3v2Tag(true);
    auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
    apic->setPicture(big);
    tag->addFrame(apic);  // before the text frames
    tag->setTitle("after the picture");
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2));
  }
  EXPECT_EQ(read(mp3).title, "after the picture");
  auto ogg = tone(dir / "big.ogg", {"-c:a", "libvorbis"});
  {
    TagLib::Ogg::Vorbis::File f(ogg.c_str());
    // The comment stores the picture as base64, a third longer, so 8 MiB become about 11 MB of
    // text.
    f.tag()->addPicture(flac_picture(big));
    f.tag()->setTitle("after the picture");
    ASSERT_TRUE(f.save());
  }
  EXPECT_EQ(read(ogg).title, "after the picture");
}

TEST(ReadTags, FileWithoutPermissionReadsAsUntagged) {
  auto dir = folder("perm");
  auto file = flac(dir);
  ::chmod(file.c_str(), 0);
  // Root may read a file of mode 0, so the read has to run as another user. The body ends its
  // process with _Exit, so the exit code and the text on stderr carry the result. The first
  // argument is a pattern for that text, hence the escaped brackets.
  as_unprivileged("title=\\[\\]", [&] {
    auto t = read(file);
    std::fprintf(stderr, "title=[%s]\n", t.title.c_str());
    std::_Exit(t == Tags{} ? 0 : 1);
  });
}

TEST(Lyrics, TheLyricsItemOfThePrimaryTag) {
  auto dir = folder("lyrics");
  EXPECT_EQ(quelp::tags::lyrics(mp3_id3v24(dir)), "Pierwsza linia\nDruga linia");
  EXPECT_EQ(quelp::tags::lyrics(vorbis(dir)), std::nullopt);
  auto empty = tone(dir / "empty.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0"});
  {
    TagLib::MPEG::File f(empty.c_str());
    f.ID3v2Tag(true)->addFrame(new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8));
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2));
  }
  EXPECT_EQ(quelp::tags::lyrics(empty), "");  // present but empty stays empty
  auto m4 = m4a(dir);
  {
    TagLib::MP4::File f(m4.c_str());
    f.tag()->setItem("\251lyr", TagLib::MP4::Item(TagLib::StringList("la la")));
    ASSERT_TRUE(f.save());
  }
  EXPECT_EQ(quelp::tags::lyrics(m4), "la la");
}
