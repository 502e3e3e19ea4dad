// Tag writes into MP4 and QuickTime files whose audio lies in movie fragments
// (DASH downloads, recorders): the movie header grows or shrinks, and every
// offset stored outside it must still name the same bytes afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tags/audio_files.hpp"
#include "tags/tags.hpp"

using namespace fixtures;
using quelp::tags::read;
using quelp::tags::Tags;
using quelp::tags::write;

namespace {

struct Box {
  std::string name;
  std::size_t at = 0, size = 0, header = 8;
  std::size_t body() const { return at + header; }
  std::size_t end() const { return at + size; }
};

std::uint64_t be(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | std::uint8_t(b[at + std::size_t(i)]);
  return v;
}

std::vector<Box> boxes(const std::string& b, std::size_t begin, std::size_t end) {
  std::vector<Box> out;
  for (std::size_t at = begin; at + 8 <= end;) {
    Box x{b.substr(at + 4, 4), at, be(b, at, 4)};
    if (x.size == 1 && at + 16 <= end) x.size = be(b, at + 8, 8), x.header = 16;
    if (x.size < x.header || x.size > end - at) break;
    out.push_back(x);
    at += x.size;
  }
  return out;
}

// Every file offset the fragments' headers and indexes store, as what it
// names: "top-level box number n" (plus how far into it), so a file before
// and after a write compare equal exactly when each still names the same box.
std::vector<std::string> targets(const std::string& b) {
  auto top = boxes(b, 0, b.size());
  auto name_of = [&](std::uint64_t offset) -> std::string {
    for (std::size_t i = 0; i < top.size(); ++i)
      if (offset >= top[i].at && offset < top[i].end())
        return top[i].name + "#" + std::to_string(i) + "+" + std::to_string(offset - top[i].at);
    return "nowhere " + std::to_string(offset);
  };
  std::vector<std::string> out;
  for (auto& box : top) {
    if (box.name == "moof")
      for (auto& traf : boxes(b, box.body(), box.end()))
        if (traf.name == "traf")
          for (auto& x : boxes(b, traf.body(), traf.end())) {
            if (x.name == "tfhd" && (be(b, x.body(), 4) & 1)) out.push_back("tfhd " + name_of(be(b, x.body() + 8, 8)));
            // Relative to the fragment: the same number before and after.
            if (x.name == "trun" && (be(b, x.body(), 4) & 1))
              out.push_back("trun " + std::to_string(be(b, x.body() + 8, 4)));
          }
    if (box.name == "mfra")
      for (auto& tfra : boxes(b, box.body(), box.end())) {
        if (tfra.name != "tfra") continue;
        int width = b[tfra.body()] == 1 ? 8 : 4;
        auto sizes = be(b, tfra.body() + 8, 4);
        std::size_t entry = 2 * std::size_t(width) + ((sizes >> 4) & 3) + ((sizes >> 2) & 3) + (sizes & 3) + 3;
        auto count = be(b, tfra.body() + 12, 4);
        for (std::size_t i = 0; i < count; ++i)
          out.push_back("tfra " + name_of(be(b, tfra.body() + 16 + i * entry + std::size_t(width), width)));
      }
    if (box.name == "sidx") {
      int width = b[box.body()] == 0 ? 4 : 8;
      std::size_t at = box.body() + 12 + std::size_t(width);
      std::uint64_t next = box.end() + be(b, at, width);
      auto count = be(b, at + std::size_t(width) + 2, 2);
      for (std::size_t i = 0; i < count; ++i) {
        out.push_back("sidx " + name_of(next));
        next += be(b, at + std::size_t(width) + 4 + 12 * i, 4) & 0x7fffffff;
      }
    }
  }
  return out;
}

std::size_t movie_size(const std::string& b) {
  for (auto& box : boxes(b, 0, b.size()))
    if (box.name == "moov") return box.size;
  return 0;
}

// The audio as the decoder gives it.
std::string decoded_md5(const fs::path& file) {
  return run({"ffmpeg", "-nostdin", "-v", "quiet", "-i", file.string(), "-map", "0:a", "-f", "md5", "-"});
}

std::vector<std::string> m4a(std::vector<std::string> flags) {
  return join({"-c:a", "aac", "-b:a", "64k", "-metadata", "title=Stary"}, flags);
}
std::vector<std::string> mov(std::vector<std::string> flags) {
  return join(join({"-c:a", "aac", "-b:a", "64k", "-f", "mov"}, metadata_args(kOld)), flags);
}
// Fragments of a fifth of a second: five of them in the second of audio.
std::vector<std::string> fragments(const char* movflags) {
  return {"-movflags", movflags, "-frag_duration", "200000"};
}

// A recording that stopped in the middle of its last fragment.
std::string cut_short(std::string b) { return b.substr(0, b.size() - 2000); }

// The segment index moved in front of the movie, its distance to the first
// fragment now spanning the movie.
std::string index_first(std::string b) {
  auto top = boxes(b, 0, b.size());
  std::size_t moov = 0, sidx = 0;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (top[i].name == "moov") moov = i;
    if (top[i].name == "sidx") sidx = i;
  }
  EXPECT_EQ(sidx, moov + 1);
  const Box& m = top[moov];
  std::string index = b.substr(top[sidx].at, top[sidx].size);
  const std::size_t first = 8 + 12 + (index[8] == 0 ? 4 : 8);
  const int width = index[8] == 0 ? 4 : 8;
  std::uint64_t offset = be(index, first, width) + m.size;
  for (int i = width - 1; i >= 0; --i, offset >>= 8) index[first + std::size_t(i)] = char(offset & 0xff);
  return b.substr(0, m.at) + index + b.substr(m.at, m.size) + b.substr(top[sidx].end());
}

struct Case {
  const char* kind;
  const char* name;
  std::vector<std::string> args;
  bool fragmented;
  std::function<std::string(std::string)> change = {};  // of the file ffmpeg made
};

const Case kCases[] = {
    {"fragments naming their data by file offset", "offsets.m4a", m4a(fragments("frag_keyframe+empty_moov")), true},
    {"fragments naming their data from their own start", "moof.m4a",
     m4a(fragments("frag_keyframe+empty_moov+default_base_moof")), true},
    {"fragments with a segment index", "sidx.m4a",
     m4a(fragments("frag_keyframe+empty_moov+default_base_moof+global_sidx")), true},
    {"fragments as DASH writes them", "dash.m4a", m4a(fragments("dash")), true},
    {"the first fragment inside the movie", "first.m4a", m4a(fragments("frag_keyframe")), true},
    {"QuickTime fragments with user data", "offsets.mov", mov(fragments("frag_keyframe+empty_moov")), true},
    {"a segment index before the movie", "index-first.m4a",
     m4a(fragments("frag_keyframe+empty_moov+default_base_moof+global_sidx")), true, index_first},
    {"a recording cut off in its last fragment", "cut.m4a", m4a(fragments("frag_keyframe+empty_moov")), true,
     cut_short},
    // Movies without fragments.
    {"movie after the audio", "plain.m4a", m4a({}), false},
    {"movie before the audio", "faststart.m4a", m4a({"-movflags", "+faststart"}), false},
    {"QuickTime movie after the audio", "plain.mov", mov({}), false},
    {"QuickTime movie before the audio", "faststart.mov", mov({"-movflags", "+faststart"}), false},
};

}  // namespace

// Each step changes the movie header's size (the first write grows it; clearing
// the QuickTime texts shrinks it); the decoded audio and what every stored
// offset names stay as they were.
TEST(FragmentedMovies, TagWritesKeepTheAudioAndTheIndexesOfEveryFragment) {
  auto dir = folder("fragments");
  const Tags grow{"Artysta o długim imieniu, które nie zmieści się w starym nagłówku", "Nowy tytuł", "Album", "2021",
                  "Jazz", "3"};
  const Tags again{"A", "B", "", "1999", "", "1"};
  const Tags steps[] = {grow, Tags{}, again};
  for (auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    auto file = tone(dir / c.name, c.args);
    if (c.change) put(file, c.change(bytes_of(file)));
    const auto audio = decoded_md5(file);
    const auto packets = audio_md5(file);
    const auto original = bytes_of(file);
    const auto offsets = targets(original);
    if (c.fragmented) {
      ASSERT_GE(offsets.size(), 4u);
    } else {
      ASSERT_TRUE(offsets.empty());
    }
    std::vector<std::size_t> sizes = {movie_size(original)};
    for (auto& values : steps) {
      SCOPED_TRACE(quelp::tags::to_json(values).dump());
      auto title = write(file, values);
      ASSERT_TRUE(title.has_value()) << title.error();
      EXPECT_EQ(read(file), values);
      auto now = bytes_of(file);
      EXPECT_EQ(targets(now), offsets);
      EXPECT_EQ(decoded_md5(file), audio);
      EXPECT_EQ(audio_md5(file), packets);
      sizes.push_back(movie_size(now));
    }
    EXPECT_GT(sizes[1], sizes[0]) << "the first write grows the movie header";
    if (std::string(c.name).ends_with(".mov")) {
      EXPECT_LT(sizes[2], sizes[1]) << "clearing shrinks it";
    }
  }
}

// A segment index whose listed range takes in the movie header could not say
// the same after the header changed size: such a file is refused untouched.
// One that lists only what lies behind the header is written.
TEST(FragmentedMovies, AnIndexSpanningTheMovieHeaderIsRefusedAndTheFileKept) {
  auto dir = folder("spanning");
  struct Row {
    const char* kind;
    bool spans;  // the index's range starts at the movie header
  } rows[] = {
      {"index naming the first fragment", false},
      {"index naming the movie header", true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.kind);
    auto file = tone(dir / "index.m4a", m4a(fragments("frag_keyframe+empty_moov+default_base_moof+global_sidx")));
    auto b = index_first(bytes_of(file));
    if (r.spans) {
      // A distance of 0: the range starts right behind the index, at the header.
      auto top = boxes(b, 0, b.size());
      ASSERT_EQ(top[1].name, "sidx");
      const std::size_t first = top[1].at + 8 + 12 + 8;
      ASSERT_EQ(b[top[1].at + 8], 1);  // 64-bit times and offsets
      b.replace(first, 8, std::string(8, '\0'));
    }
    put(file, b);
    auto title = write(file, Tags{"", "Nowy", "", "", "", ""});
    if (r.spans) {
      ASSERT_FALSE(title.has_value());
      EXPECT_EQ(title.error(), "nie mogę zapisać znaczników: indeks segmentów obejmuje nagłówek filmu");
      EXPECT_EQ(bytes_of(file), b);
    } else {
      ASSERT_TRUE(title.has_value()) << title.error();
      EXPECT_EQ(read(file).title, "Nowy");
      EXPECT_EQ(targets(bytes_of(file)), targets(b));
    }
  }
}
