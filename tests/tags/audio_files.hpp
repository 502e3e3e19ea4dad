// Tagged audio files of every kind the player tags, made by the real tools
// (ffmpeg, flac, metaflac) and, for the items those tools cannot write, TagLib.
// Each carries the same six values plus a cover picture, a comment and a
// ReplayGain value, the items a tag write must keep.
#pragma once

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "tags/fixtures.hpp"
#include "tags/tags.hpp"

namespace fixtures {

// The values every tagged fixture carries (the track is stored as "7/12").
inline const quelp::tags::Tags kOld{"Ąrtist Żółw", "Tytuł", "Album", "2019", "Rock", "7"};
// ID3v1 keeps Latin-1 only.
inline const quelp::tags::Tags kOldAscii{"Old Artist", "Old Title", "Old Album", "2019", "Rock", "7"};

inline std::vector<std::string> metadata_args(const quelp::tags::Tags& t) {
  return {"-metadata", "artist=" + t.artist, "-metadata", "title=" + t.title, "-metadata", "album=" + t.album,
          "-metadata", "date=" + t.year,     "-metadata", "genre=" + t.genre, "-metadata", "track=" + t.track + "/12"};
}

inline std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline TagLib::ByteVector picture_bytes(const fs::path& dir) {
  auto b = bytes_of(png());
  return TagLib::ByteVector(b.data(), static_cast<unsigned>(b.size()));
}

inline TagLib::FLAC::Picture* flac_picture(const TagLib::ByteVector& data) {
  auto* p = new TagLib::FLAC::Picture;
  p->setType(TagLib::FLAC::Picture::FrontCover);
  p->setMimeType("image/png");
  p->setDescription("przód");
  p->setWidth(8);
  p->setHeight(8);
  p->setColorDepth(24);
  p->setData(data);
  return p;
}

// ID3v2.4 written by TagLib: the six frames, a picture, a comment, a ReplayGain
// value and lyrics.
inline fs::path mp3_id3v24(const fs::path& dir) {
  auto file = tone(dir / "v24.mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0"});
  TagLib::MPEG::File f(file.c_str());
  auto* tag = f.ID3v2Tag(true);
  tag->setArtist(TagLib::String(kOld.artist, TagLib::String::UTF8));
  tag->setTitle(TagLib::String(kOld.title, TagLib::String::UTF8));
  tag->setAlbum(kOld.album);
  tag->setYear(2019);
  tag->setGenre(kOld.genre);
  auto* trck = new TagLib::ID3v2::TextIdentificationFrame("TRCK", TagLib::String::UTF8);
  trck->setText("7/12");
  tag->addFrame(trck);
  auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
  apic->setMimeType("image/png");
  apic->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  apic->setDescription("okładka");
  apic->setPicture(picture_bytes(dir));
  tag->addFrame(apic);
  auto* comm = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF16);
  comm->setLanguage("pol");
  comm->setText(TagLib::String("Komentarz ąę", TagLib::String::UTF8));
  tag->addFrame(comm);
  tag->addFrame(
      new TagLib::ID3v2::UserTextIdentificationFrame("REPLAYGAIN_TRACK_GAIN", TagLib::StringList("-6.48 dB")));
  auto* uslt = new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
  uslt->setLanguage("pol");
  uslt->setText(TagLib::String("Pierwsza linia\nDruga linia", TagLib::String::UTF8));
  tag->addFrame(uslt);
  EXPECT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4));
  return file;
}

// A tone with a picture as its second input, for the muxers that attach it.
inline std::vector<std::string> tone_with_picture() {
  return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
          "-i", png().string(), "-map", "0:a", "-map", "1:v", "-ac", "2", "-c:v", "copy",
          "-map_metadata", "-1", "-fflags", "+bitexact"};
}

// ID3v2.3 as ffmpeg writes it: the six values, an attached picture, a comment
// and a ReplayGain value.
inline fs::path mp3_id3v23(const fs::path& dir) {
  auto argv = join(tone_with_picture(), {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "3", "-write_xing", "0",
                                         "-metadata", "comment=Komentarz", "-metadata",
                                         "REPLAYGAIN_TRACK_GAIN=-6.48 dB", "-metadata:s:v", "comment=Cover (front)"});
  return made(dir / "v23.mp3", {join(join(argv, metadata_args(kOld)), {"{out}"})});
}

// ffmpeg's ID3v1 writer takes the ID3v2 frame names.
inline fs::path mp3_id3v1(const fs::path& dir) {
  const auto& t = kOldAscii;
  return tone(dir / "v1.mp3", {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_id3v1", "1",
                               "-write_xing", "0", "-metadata", "TPE1=" + t.artist, "-metadata", "TIT2=" + t.title,
                               "-metadata", "TALB=" + t.album, "-metadata", "TDRC=" + t.year, "-metadata",
                               "TCON=" + t.genre, "-metadata", "TRCK=" + t.track});
}

// FLAC by the reference encoder with a picture block and ReplayGain computed by
// metaflac.
inline fs::path flac(const fs::path& dir) {
  auto wav = cached(".wav", {tone_command({"-c:a", "pcm_s16le"})});
  return made(dir / "a.flac",
              {{"flac", "--silent", "-f", "-T", "ARTIST=" + kOld.artist, "-T", "TITLE=" + kOld.title, "-T",
                "ALBUM=" + kOld.album, "-T", "DATE=" + kOld.year, "-T", "GENRE=" + kOld.genre, "-T", "TRACKNUMBER=7",
                "-T", "COMMENT=Komentarz", "--picture=3|image/png|przód||" + png().string(), "-o", "{out}",
                wav.string()},
               {"metaflac", "--add-replay-gain", "{out}"}});
}

template <class File>
inline void add_xiph_picture(const fs::path& file, const fs::path& dir) {
  File f(file.c_str());
  f.tag()->addPicture(flac_picture(picture_bytes(dir)));
  f.tag()->addField("REPLAYGAIN_TRACK_GAIN", "-6.48 dB");
  EXPECT_TRUE(f.save());
}

inline fs::path vorbis(const fs::path& dir) {
  auto file = tone(dir / "a.ogg",
                   join({"-c:a", "libvorbis", "-q:a", "1", "-metadata", "comment=Komentarz"}, metadata_args(kOld)));
  add_xiph_picture<TagLib::Ogg::Vorbis::File>(file, dir);
  return file;
}

inline fs::path opus(const fs::path& dir) {
  auto file = tone(dir / "a.opus",
                   join({"-c:a", "libopus", "-b:a", "32k", "-metadata", "comment=Komentarz"}, metadata_args(kOld)));
  add_xiph_picture<TagLib::Ogg::Opus::File>(file, dir);
  return file;
}

// AAC in MP4 from ffmpeg with its cover; the ReplayGain value as iTunes writes it.
inline fs::path m4a(const fs::path& dir) {
  auto argv = join(tone_with_picture(), {"-c:a", "aac", "-b:a", "64k", "-disposition:v", "attached_pic", "-metadata",
                                         "comment=Komentarz"});
  auto file = made(dir / "a.m4a", {join(join(argv, metadata_args(kOld)), {"{out}"})});
  TagLib::MP4::File f(file.c_str());
  f.tag()->setItem("----:com.apple.iTunes:replaygain_track_gain", TagLib::MP4::Item(TagLib::StringList("-6.48 dB")));
  EXPECT_TRUE(f.save());
  return file;
}

// WAV with a RIFF INFO list only (no ID3v2 chunk, the primary tag of WAV), with
// a comment.
inline fs::path wav(const fs::path& dir) {
  return tone(dir / "a.wav", join({"-c:a", "pcm_s16le", "-metadata", "comment=Komentarz"}, metadata_args(kOld)));
}

}  // namespace fixtures
