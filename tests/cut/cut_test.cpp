// Cutting clips out of generated FLAC and MP3 files: the frames copied, the FLAC
// header, the clip's name, its place in the queue and every way a cut can fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "audio/support.hpp"
#include "cut/cut.hpp"
#include "support/app_fixture.hpp"

using namespace quelp;
namespace fs = std::filesystem;
using audio::test::run;
using audio::test::TempDir;

namespace {

// Byte offset and byte length of one packet within the file, so a run of packets spans from the
// first pos to the last pos plus size.
struct Packet {
  std::int64_t pos;
  std::int64_t size;
};

// Reads the file in binary, so offsets into the string are file offsets. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the command through the shell and returns only its standard output. The exit status is
// dropped, so a command that fails shows up as short or empty output, which the callers' own
// checks then catch.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The audio packets as the ffprobe tool splits the file, in file order.
std::vector<Packet> packets_of(const std::string& path) {
  std::vector<Packet> out;
  std::istringstream lines(capture("ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of csv=p=0 '" +
                                   path + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    Packet p{};
    // ffprobe prints the fields in its own order, size before pos, although pos is asked for
    // first. A line without two numbers, such as one with an unknown position, is skipped.
    if (std::sscanf(line.c_str(), "%ld,%ld", &p.size, &p.pos) == 2) out.push_back(p);
  }
  return out;
}

// Generated once into the build folder and shared by the test processes (ctest
// runs each test in its own): each file is made under a name of this process and
// renamed into place when complete, so a process never reads another's half file.
struct Fixtures {
  // flac and mp3 hold the same 30-second mono tone at 44.1 kHz, the MP3 without ID3 tags or a Xing
  // frame. flac24 is 12 seconds of 24-bit stereo at 48 kHz with tags, a picture and padding, all
  // of which a cut must leave out.
  std::string flac, mp3, flac24;
  Fixtures() {
    const std::string d = std::string(QUELP_BINARY_DIR) + "/test-fixtures/cut";
    fs::create_directories(d);
    flac = d + "/tone.flac";
    mp3 = d + "/tone.mp3";
    flac24 = d + "/rich.flac";
    const std::string mine = "." + std::to_string(::getpid());
    auto make = [&](const std::string& path, auto&& generate) {
      // A file already in place is taken as complete and not made again, so changed generator
      // options take effect only once the old file is deleted.
      if (fs::exists(path)) return;
      // The extension is repeated at the end, as in tone.flac.123.flac for process 123, because
      // ffmpeg chooses the container from it when no -f is given.
      const std::string part = path + mine + fs::path(path).extension().string();
      EXPECT_TRUE(generate(part)) << path;
      // Both names are in one folder, so the rename is atomic. If two processes make the same file
      // at once, the later rename replaces the earlier one with an equally complete file.
      fs::rename(part, path);
    };
    const std::string tone = "sine=f=440:d=30:sample_rate=44100";
    make(flac, [&](const std::string& out) {
      return audio::test::ffmpeg_make(tone, {"-c:a", "flac", "-frame_size", "4096"}, out);
    });
    make(mp3, [&](const std::string& out) {
      return audio::test::ffmpeg_make(tone, {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0",
                                             "-id3v2_version", "0", "-write_id3v1", "0", "-f", "mp3"},
                                      out);
    });
    make(flac24, [&](const std::string& out) {
      // These two inputs of the flac tool carry the process number as well, so processes working
      // side by side do not overwrite each other's. They are removed even when a step fails.
      const std::string wav = d + "/rich" + mine + ".wav", png = d + "/cover" + mine + ".png";
      bool ok = audio::test::ffmpeg_make("sine=f=300:d=12:sample_rate=48000", {"-ac", "2", "-c:a", "pcm_s24le"}, wav) &&
                audio::test::ffmpeg_make("color=c=red:s=32x32:d=1", {"-frames:v", "1"}, png) &&
                run({"flac", "--silent", "-f", "--padding=8192", "-T", "TITLE=Bogaty", "-T", "ARTIST=Ktoś",
                     "--picture=" + png, "-o", out, wav});
      fs::remove(wav);
      fs::remove(png);
      return ok;
    });
  }
};

// The files are made on the first call and not at program start, so a test that never asks for
// them does not wait for ffmpeg.
const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// Clips are created next to their source, so tests cut a copy in their own folder; the shared
// fixture folder gains no clips and its files stay unchanged.
std::string copy_into(const TempDir& dir, const std::string& from, const std::string& name) {
  const std::string to = dir.file(name);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

// Reads n bytes as one big-endian number, the byte order of FLAC headers: bytes 00 01 02 give 258.
// n may be at most 8, and the caller makes sure that at + n stays within the string.
std::uint64_t be(const std::string& s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Counts entries of any kind in the folder itself, links included and subfolders not entered, so a
// leftover clip raises the number by one.
std::size_t files_in(const fs::path& dir) {
  return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Counts decoded samples per channel, not codec frames. The output is 16-bit, so each takes 2
// bytes per channel: 176400 bytes of stereo are 44100. A decode that stops early gives a lower
// count, and the comparison in the test fails.
std::int64_t decoded_frames(const std::string& path, int channels) {
  // -xerror: any damaged frame fails the decode.
  const std::string raw = capture("ffmpeg -nostdin -v error -xerror -i '" + path + "' -f s16le -c:a pcm_s16le - | wc -c");
  return std::stoll(raw) / (2 * channels);
}

}  // namespace

TEST(Cut, CopiesExactlyTheFramesOverlappingTheRange) {
  struct Case {
    const char* name;
    bool mp3;
    double start, end;
    // A packet belongs to the clip if it overlaps the range at all. 10 s is sample 441000, and
    // 441000 / 4096 = 107.7 puts it in FLAC block 107; 20 s is sample 882000, in block 215. With
    // MP3 frames of 1152 the same times fall in frames 382 and 765. A start below zero counts as
    // the beginning, and an end past the source as its last packet.
    std::size_t first, last;  // packet indices, inclusive
  };
  // FLAC blocks of 4096 and MP3 frames of 1152 samples at 44.1 kHz; the source has
  // 323 FLAC blocks (the last short) and about 1149 MP3 frames.
  const Case cases[] = {
      {"flac 10-20 s", false, 10, 20, 107, 215},
      {"flac negative start", false, -5, 1, 0, 10},
      {"flac past the end", false, 25, 40, 269, 322},
      {"mp3 10-20 s", true, 10, 20, 382, 765},
      {"mp3 first second", true, 0, 1, 0, 38},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string src = copy_into(dir, c.mp3 ? fixtures().mp3 : fixtures().flac, c.mp3 ? "a.mp3" : "a.flac");
    const auto packets = packets_of(src);
    // Guards the indexing below: with too few packets, for instance when ffprobe is missing,
    // packets[c.last] would read out of bounds.
    ASSERT_GT(packets.size(), c.last);
    auto clip = cut::cut(src, c.start, c.end);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(*clip, dir.file(c.mp3 ? "a_1.mp3" : "a_1.flac"));
    const std::string source = slurp(src), out = slurp(*clip);
    const auto from = std::size_t(packets[c.first].pos);
    const auto to = std::size_t(packets[c.last].pos + packets[c.last].size);
    // A FLAC clip opens with 42 bytes: the 4-byte marker, a 4-byte block header and 34 bytes of
    // STREAMINFO. An MP3 clip has no header and starts straight with a frame.
    const std::size_t header = c.mp3 ? 0 : 42;
    ASSERT_EQ(out.size(), header + (to - from));
    EXPECT_TRUE(out.compare(header, std::string::npos, source, from, to - from) == 0);
    if (c.mp3) {
      EXPECT_EQ(out.substr(0, 3) != "ID3", true);
      // Every frame decodes.
      EXPECT_EQ(decoded_frames(*clip, 1), std::int64_t(c.last - c.first + 1) * 1152);
      continue;
    }
    // The header: STREAMINFO only, the copied frames' sample count, no MD5.
    EXPECT_EQ(out.substr(0, 4), "fLaC");
    // The top bit marks the last metadata block and the remaining bits give type 0, STREAMINFO, so
    // audio frames follow directly.
    EXPECT_EQ(static_cast<unsigned char>(out[4]), 0x80);
    EXPECT_EQ(be(out, 5, 3), 34u);
    // These 13 bytes hold the block and frame size bounds, the sample rate, the channel count and
    // the top bit of the sample depth. The other four depth bits are the upper half of byte 21,
    // compared next under a mask.
    EXPECT_EQ(out.substr(8, 13), source.substr(8, 13));
    EXPECT_EQ(static_cast<unsigned char>(out[21]) & 0xF0, static_cast<unsigned char>(source[21]) & 0xF0);
    // The sample count has 36 bits: the lower half of byte 21 on top, then bytes 22 to 25.
    const std::uint64_t total = ((be(out, 21, 1) & 0x0F) << 32) | be(out, 22, 4);
    // Only the case that reaches block 322 includes the short last block of 4088 samples, so its
    // count is taken from the source's total: 1323000 - 269 * 4096 = 221176. Elsewhere every block
    // is full, as in 109 * 4096 = 446464 for 10 to 20 s.
    const std::uint64_t expected = c.last == 322 ? (1323000 - 269 * 4096) : (c.last - c.first + 1) * 4096;
    EXPECT_EQ(total, expected);
    // The source's MD5 covers all of its samples and would not match a part of them; zeros mean in
    // FLAC that no sum is given.
    EXPECT_EQ(out.substr(26, 16), std::string(16, '\0'));
    EXPECT_EQ(decoded_frames(*clip, 1), std::int64_t(expected));
  }
}

TEST(Cut, RichFlacKeepsOnlyStreamInfoAndTheFrames) {
  TempDir dir;
  const std::string src = copy_into(dir, fixtures().flac24, "rich.flac");
  auto clip = cut::cut(src, 2, 4);
  ASSERT_TRUE(clip) << clip.error();
  const std::string out = slurp(*clip), source = slurp(src);
  EXPECT_EQ(static_cast<unsigned char>(out[4]), 0x80);
  // 24 bits per sample, two channels, 48 kHz survive in the copied STREAMINFO.
  const std::string probe = capture("ffprobe -v error -show_entries stream=sample_rate,channels,bits_per_raw_sample:"
                                    "format_tags -of default=nw=1 '" + *clip + "'");
  EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  EXPECT_NE(probe.find("bits_per_raw_sample=24"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("Bogaty"), std::string::npos) << probe;
  EXPECT_EQ(out.find("PNG"), std::string::npos);  // the picture is not copied
  const std::uint64_t total = ((be(out, 21, 1) & 0x0F) << 32) | be(out, 22, 4);
  // Two seconds at 48 kHz are 96000 samples. The clip may hold more because both ends widen to
  // whole blocks, so the exact number is checked by decoding.
  EXPECT_GE(total, 96000u);
  EXPECT_EQ(decoded_frames(*clip, 2), std::int64_t(total));
  // The frames are the source's own bytes, found in it in one piece.
  EXPECT_NE(source.find(out.substr(42)), std::string::npos);
}

TEST(Cut, FailuresLeaveNoFile) {
  TempDir dir;
  const std::string mp3 = copy_into(dir, fixtures().mp3, "a.mp3");
  const std::string flac = copy_into(dir, fixtures().flac, "b.flac");
  const std::string ogg = copy_into(dir, fixtures().mp3, "c.ogg");
  const std::string bare = copy_into(dir, fixtures().mp3, "bez");
  const std::string mislabelled = copy_into(dir, fixtures().mp3, "d.flac");
  const std::string empty = dir.file("e.mp3");
  std::ofstream(empty).close();
  // A FLAC cut off inside its STREAMINFO.
  const std::string shortinfo = dir.file("f.flac");
  // The marker, block header and STREAMINFO need 42 bytes, so 30 end inside the last of them.
  std::ofstream(shortinfo, std::ios::binary) << slurp(fixtures().flac).substr(0, 30);
  // An MP3 cut off in the middle of a frame, cut past its last frame.
  const std::string truncated = dir.file("g.mp3");
  // At 128 kbit/s a second takes 16000 bytes, so 20000 bytes end after about 1.25 s, well before
  // the cut from 5 to 6 s.
  std::ofstream(truncated, std::ios::binary) << slurp(fixtures().mp3).substr(0, 20000);
  // Content that is not what the extension says: FLAC named .mp3, MP3 frames in
  // a WAV named .mp3, FLAC in Ogg named .flac.
  const std::string flac_as_mp3 = copy_into(dir, fixtures().flac, "h.mp3");
  const std::string wav_mp3 = dir.file("i.mp3");
  ASSERT_TRUE(audio::test::ffmpeg_make("sine=f=440:d=2", {"-c:a", "libmp3lame", "-f", "wav"}, wav_mp3));
  const std::string ogg_flac = dir.file("j.flac");
  ASSERT_TRUE(audio::test::ffmpeg_make("sine=f=440:d=2", {"-c:a", "flac", "-f", "ogg"}, ogg_flac));
  // A name whose clip name would be too long for the folder: the clip cannot be created.
  const std::string longname = copy_into(dir, fixtures().mp3, std::string(250, 'x') + ".mp3");
  // A path from the queue whose NUL byte the system would stop at (a.mp3).
  const std::string nul_name = mp3 + std::string(1, '\0') + ".mp3";
  // Every ordered comparison with NaN is false, so a plain test for end <= start would let it
  // through. Both ends are tried because each must be refused.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string source;
    double start, end;
    std::string error;  // the text, or its beginning when it ends with ':'
  };
  // The long name has 254 bytes and still fits the usual limit of 255 for a file name, but adding
  // _1 makes it 256, so the source opens and only creating the clip fails.
  const Case cases[] = {
      {ogg, 0, 1, "wycinanie działa na razie dla plików FLAC i MP3, a nie dla „ogg”"},
      {bare, 0, 1, "wycinanie działa na razie dla plików FLAC i MP3, a nie dla „”"},
      {mp3, 10, 10, "koniec fragmentu wypada przed jego początkiem"},
      {mp3, 20, 10, "koniec fragmentu wypada przed jego początkiem"},
      {mp3, nan, 10, "koniec fragmentu wypada przed jego początkiem"},
      {mp3, 0, nan, "koniec fragmentu wypada przed jego początkiem"},
      {mp3, 40, 50, "w tym zakresie nie ma żadnej ramki do przepisania"},
      {flac, 31, 32, "w tym zakresie nie ma żadnej ramki do przepisania"},
      {truncated, 5, 6, "w tym zakresie nie ma żadnej ramki do przepisania"},
      {mislabelled, 0, 1, "nieznany format źródła: plik .flac jest w formacie mp3"},
      {flac_as_mp3, 0, 1, "nieznany format źródła: plik .mp3 jest w formacie flac"},
      {wav_mp3, 0, 1, "nieznany format źródła: plik .mp3 jest w formacie wav"},
      {ogg_flac, 0, 1, "nieznany format źródła: plik .flac jest w formacie ogg"},
      {nul_name, 0, 1, "nie mogę otworzyć źródła: Invalid argument"},
      {dir.file("brak.mp3"), 0, 1, "nie mogę otworzyć źródła: No such file or directory"},
      {empty, 0, 1, "nieznany format źródła:"},
      {shortinfo, 0, 1, "nieznany format źródła:"},
      {longname, 0, 1, "nie mogę utworzyć wycinka: File name too long"},
  };
  // Counted after all sources are written and before the first cut, so any rise in the loop is a
  // file that a failed cut left behind.
  const std::size_t before = files_in(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
    auto r = cut::cut(c.source, c.start, c.end);
    ASSERT_FALSE(r) << *r;
    if (c.error.back() == ':')
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(files_in(dir.path()), before);
  }
}

TEST(Cut, ReadErrorUnderTheDemuxerFailsAndDeletesTheClip) {
  const auto size = fs::file_size(fixtures().flac);
  for (double share : {0.3, 0.6, 0.95}) {
    SCOPED_TRACE(share);
    TempDir dir;
    const std::string src = copy_into(dir, fixtures().flac, "a.flac");
    // The counter is shared through a pointer so that copies of the reader, wherever the cut keeps
    // them, draw on the same number of bytes.
    auto budget = std::make_shared<std::atomic<std::int64_t>>(std::int64_t(double(size) * share));
    auto failing = [budget](int fd, void* buf, std::size_t n) -> long {
      // Behaves like read on a failing disk: real data up to the budget, then -1 with errno set,
      // from which the expected error text comes. The cut spans the whole file, so even a budget
      // of 95 percent runs out before its end.
      if (budget->load() <= 0) {
        errno = EIO;
        return -1;
      }
      const long got = ::read(fd, buf, std::min<std::size_t>(n, std::size_t(budget->load())));
      if (got > 0) *budget -= got;
      return got;
    };
    auto r = cut::cut(src, 0, 30, failing);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), "nie mogę odczytać pliku: Input/output error");
    EXPECT_EQ(files_in(dir.path()), 1u);
  }
}

TEST(Cut, UnwritableFolderFailsWithoutAFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  const std::string src = copy_into(dir, fixtures().mp3, "a.mp3");
  // Without the write bit the source can still be read, but no new name can be added to the
  // folder.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = cut::cut(src, 0, 1);
  // Restored before the first ASSERT, which could leave the test early and keep TempDir from
  // emptying the folder.
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nie mogę utworzyć wycinka: Permission denied");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(CutNames, TakesTheFirstFreeNameAtomically) {
  TempDir dir;
  const std::string upper = copy_into(dir, fixtures().mp3, "A.MP3");
  // The name comes back with an open descriptor that the caller has to close. The extension keeps
  // its letter case, so A.MP3 leads to A_1.MP3.
  auto first = cut::free_name(upper);
  ASSERT_TRUE(first) << first.error();
  ::close(first->fd);
  EXPECT_EQ(first->path, dir.file("A_1.MP3"));

  // A dangling link is a taken name, and nothing is written through it.
  const std::string src = copy_into(dir, fixtures().mp3, "a.mp3");
  // A check that follows links would report a_1.mp3 as missing and could write to its target. With
  // a_2.mp3 taken as well, the cut has to end up at a_3.mp3.
  fs::create_symlink(dir.file("elsewhere.mp3"), dir.file("a_1.mp3"));
  std::ofstream(dir.file("a_2.mp3")) << "keep";
  auto clip = cut::cut(src, 0, 1);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(*clip, dir.file("a_3.mp3"));
  EXPECT_FALSE(fs::exists(dir.file("elsewhere.mp3")));
  EXPECT_EQ(slurp(dir.file("a_2.mp3")), "keep");

  // Two cuts at once get two names, both complete.
  std::string a, b;
  // A failed cut leaves an empty string for the checks below. Each thread writes only its own
  // string, and both are read after the joins.
  std::thread one([&] { a = cut::cut(src, 0, 5).value_or(""); });
  std::thread two([&] { b = cut::cut(src, 0, 5).value_or(""); });
  one.join();
  two.join();
  EXPECT_NE(a, "");
  EXPECT_NE(b, "");
  EXPECT_NE(a, b);
  // Both cuts take the same range of the same source, so a difference would mean that one clip is
  // incomplete or that they wrote into each other.
  EXPECT_EQ(slurp(a), slurp(b));

  // 999 is the last number tried, so with all of them taken the cut must give up. It must not fall
  // back on an existing file either: A_999.MP3 is still empty afterwards.
  for (int n = 1; n <= 999; ++n) std::ofstream(dir.file("A_" + std::to_string(n) + ".MP3")).close();
  const std::size_t before = files_in(dir.path());
  auto none = cut::cut(upper, 0, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "nie mogę znaleźć wolnej nazwy dla wycinka");
  EXPECT_EQ(files_in(dir.path()), before);
  EXPECT_EQ(fs::file_size(dir.file("A_999.MP3")), 0u);
}

// A clip name needs a folder, a readable stem and an extension. Each path lacks one of them; the
// bytes FF FE in the second are not valid UTF-8.
TEST(CutNames, NamesItCannotBuild) {
  EXPECT_EQ(cut::free_name("a.mp3").error(), "plik nie ma katalogu");
  EXPECT_EQ(cut::free_name("/tmp/\xff\xfe.mp3").error(), "nie rozumiem nazwy pliku");
  EXPECT_EQ(cut::free_name("/tmp/plik").error(), "plik nie ma rozszerzenia");
}

TEST(CutPlace, ClipGoesAfterTheSourceAndItsClips) {
  using playlist::Entry;
  auto e = [](const std::string& p) { return Entry{p, p, 1.0}; };
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::size_t> current;
    // The source's place as known before the cut. The queue may have shrunk since, so the index
    // may lie past its end: 7 in a queue of two entries puts the clip at 2, the end.
    std::size_t index;
    std::size_t at;
    std::optional<std::size_t> current_after;
  };
  // The clip skips entries that follow the source and start with its prefix: from index 1, past
  // a_1 and a_2, it lands at 4. An insertion at or before the current entry moves that entry up by
  // one, so 2 becomes 3 when the clip goes in at 1.
  const Case cases[] = {
      {"after the source", {"/m/x.mp3", "/m/y.mp3", "/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}, 2, 2, 3, 2},
      {"after earlier clips", {"/m/x.mp3", "/m/a.mp3", "/m/a_1.mp3", "/m/a_2.mp3", "/m/b.mp3"}, 1, 1, 4, 1},
      {"current after the place moves back", {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}, 2, 0, 1, 3},
      {"queue shortened meanwhile", {"/m/x.mp3", "/m/a.mp3"}, std::nullopt, 7, 2, std::nullopt},
      {"queue emptied meanwhile", {}, std::nullopt, 3, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playlist::Inner in;
    for (auto& p : c.paths) in.entries.push_back(e(p));
    in.current = c.current;
    EXPECT_EQ(cut::place_clip(in, c.index, "a_", e("/m/a_9.mp3")), c.at);
    // Must hold before in.entries[c.at] is read, since c.at can be the last place of the grown
    // queue.
    ASSERT_EQ(in.entries.size(), c.paths.size() + 1);
    EXPECT_EQ(in.entries[c.at].path, "/m/a_9.mp3");
    EXPECT_EQ(in.current, c.current_after);
  }
}

TEST(CutCommand, CutsThePlayingEntryIntoTheQueue) {
  auto& t = quelp::testing::test_app();
  TempDir dir;
  const std::string src = copy_into(dir, fixtures().mp3, "a.mp3");
  auto& q = t.app->state<playlist::Playlist>();
  std::vector<playlist::Entry> list = {
      {"/m/x.mp3", "x", 1}, {"/m/y.mp3", "y", 1}, {src, "A", 30}, {"/m/b.mp3", "b", 1}, {"/m/c.mp3", "c", 1}};
  q.restore(list, 2);
  // Set up after restore, so it records only what the cuts themselves announce: one change for
  // each of the two.
  quelp::testing::Recorder events(*t.app, {"playlist:changed"});
  auto first = quelp::testing::call(t, "playlist_cut", {{"start", 10.0}, {"end", 20.0}});
  ASSERT_TRUE(first.known);
  ASSERT_TRUE(first.value) << first.value.error();
  auto second = quelp::testing::call(t, "playlist_cut", {{"start", 0.0}, {"end", 2.5}});
  ASSERT_TRUE(second.value) << second.value.error();
  const auto& v = *second.value;
  ASSERT_EQ(v["entries"].size(), 7u);
  // The first clip lands right after the source at 2 and the second behind the first, not in front
  // of it, so b.mp3 moves from 3 to 5 while the playing entry stays at 2.
  EXPECT_EQ(v["entries"][3]["path"], dir.file("a_1.mp3"));
  EXPECT_EQ(v["entries"][3]["title"], "a_1");
  // Frames 382 to 765 are 384 frames, and 384 * 1152 / 44100 is about 10.03 s, slightly more than
  // the 10 s asked for because whole frames are copied.
  EXPECT_NEAR(v["entries"][3]["duration"].get<double>(), 384 * 1152 / 44100.0, 0.1);
  EXPECT_EQ(v["entries"][4]["path"], dir.file("a_2.mp3"));
  EXPECT_EQ(v["entries"][5]["path"], "/m/b.mp3");
  EXPECT_EQ(v["current"], 2);
  EXPECT_EQ(events.take().size(), 2u);

  // Nothing to cut, or not a file.
  q.restore(list, std::nullopt);
  auto none = quelp::testing::call(t, "playlist_cut", {{"start", 0.0}, {"end", 1.0}});
  ASSERT_FALSE(none.value);
  EXPECT_EQ(none.value.error(), "nie ma czego ciąć — żaden utwór nie jest wczytany");
  q.restore({{"https://www.youtube.com/watch?v=abc", "film", 100, playlist::Source::Youtube}}, 0);
  auto tube = quelp::testing::call(t, "playlist_cut", {{"start", 0.0}, {"end", 1.0}});
  ASSERT_FALSE(tube.value);
  EXPECT_EQ(tube.value.error(), "ciąć można tylko pliki z dysku");
  // The app is held by reference and outlives this test, so the queue is emptied for whatever uses
  // it next.
  q.restore({}, std::nullopt);
  quelp::testing::settle_saves();
}

TEST(Cut, MpegClipHoldsAudioFramesOnly) {
  // ID3v2 in front, ID3v1 behind, and a Xing/Info frame describing the source.
  TempDir dir;
  const std::string src = dir.file("t.mp3");
  ASSERT_TRUE(audio::test::ffmpeg_make("sine=d=5:sample_rate=44100",
                                       {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-write_id3v1",
                                        "1", "-metadata", "title=Tytuł"},
                                       src));
  const std::string source = slurp(src);
  // Proves that the source really has a tag; otherwise finding none in the clip would show
  // nothing.
  ASSERT_EQ(source.substr(0, 3), "ID3");
  // The end lies far past the 5 seconds of sound, so every audio frame is copied and only the tags
  // and the describing frame can be missing.
  auto clip = cut::cut(src, 0, 100);
  ASSERT_TRUE(clip) << clip.error();
  const std::string out = slurp(*clip);
  ASSERT_GT(out.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xFF);
  // An MPEG frame starts with eleven set bits: all of the first byte and the top three of the
  // second.
  EXPECT_EQ(static_cast<unsigned char>(out[1]) & 0xE0, 0xE0);
  EXPECT_EQ(out.find("ID3"), std::string::npos);
  EXPECT_EQ(out.find("TAG"), std::string::npos);
  // A frame at 128 kbit/s and 44.1 kHz takes 144 * 128000 / 44100 bytes, 417 or 418, so the first
  // 400 bytes lie within the first frame, where such a mark would be.
  EXPECT_EQ(out.substr(0, 400).find("Xing"), std::string::npos);
  EXPECT_EQ(out.substr(0, 400).find("Info"), std::string::npos);
  // What is left is the source's run of audio frames.
  const auto packets = packets_of(src);
  ASSERT_FALSE(packets.empty());
  // ffprobe does not report the Xing/Info frame as a packet, so the first position is that of the
  // first real audio frame, behind both the ID3v2 tag and that frame.
  const auto from = std::size_t(packets.front().pos);
  const auto to = std::size_t(packets.back().pos + packets.back().size);
  EXPECT_EQ(out, source.substr(from, to - from));
}
