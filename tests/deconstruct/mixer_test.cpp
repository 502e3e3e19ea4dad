/*
 * Renders blocks from a StemMix over real PCM files and compares the samples with values worked
 * out by hand. Each test writes 16-bit stereo stems into a temporary folder, opens a mix on them,
 * sets the per-stem controls and asks for blocks at chosen positions. Gain carries over from one
 * block to the next, so the order of the block calls matters: the first block takes the controls
 * as they stand, while later ones ramp towards a change.
 */
#include <gtest/gtest.h>

#include "deconstruct/mixer.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace quelp::deconstruct::mixer;
namespace fs = std::filesystem;

namespace {

// Entry i of defs describes the file at entry i of paths, so both must grow together. The folder
// goes with this object, so tests declare it before the mix that reads from it.
struct Stems {
  fs::path dir;
  std::vector<StemDef> defs;
  std::vector<fs::path> paths;
  Stems() {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/quelp-mix-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Stems() { fs::remove_all(dir); }
  // A stem whose every frame is (left, right).
  void add(const std::string& id, std::int16_t left, std::int16_t right, std::size_t frames) {
    auto p = dir / ("stem-" + std::to_string(paths.size()) + ".pcm");
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < frames; ++i) {
      out.write(reinterpret_cast<const char*>(&left), 2);
      out.write(reinterpret_cast<const char*>(&right), 2);
    }
    defs.push_back({id, "other", std::nullopt, std::nullopt});
    paths.push_back(p);
  }
  std::shared_ptr<StemMix> open(std::uint64_t frames) {
    auto m = StemMix::open(defs, paths, frames);
    EXPECT_TRUE(m) << (m ? "" : m.error());
    return m ? *m : nullptr;
  }
};

constexpr float q(int v) { return static_cast<float>(v) / 32768.0f; }

std::vector<float> block(StemMix& mix, std::uint64_t pos, std::size_t frames, std::size_t channels = 2) {
  // The 0.5 filler shows that process overwrites the block: a sample it skipped or merely added to
  // would not come out as 0.
  std::vector<float> s(frames * channels, 0.5f);
  mix.process(pos, channels, s);
  return s;
}

}  // namespace

TEST(Mixer, FirstBlockHasNoRampAndStemsSum) {
  Stems st;
  st.add("a", 1000, -1000, 4096);
  st.add("b", 2000, 500, 4096);
  auto mix = st.open(4096);
  mix->control("b")->level = 0.5f;
  auto s = block(*mix, 0, 256);
  for (std::size_t j = 0; j < 256; ++j) {
    ASSERT_FLOAT_EQ(s[2 * j], q(1000) + 0.5f * q(2000));
    ASSERT_FLOAT_EQ(s[2 * j + 1], q(-1000) + 0.5f * q(500));
  }
}

TEST(Mixer, MuteRampsThenStopsReadingAndUnmuteSeeks) {
  Stems st;
  st.add("a", 8000, 8000, 10000);
  auto mix = st.open(10000);
  block(*mix, 0, 100);
  mix->control("a")->muted = true;
  // The earlier block settled the gain at 1, so this one falls by 1/100 a frame: 0.99 at frame 0,
  // 0.49 at frame 50 (index 100), 0 at frame 99 (index 198).
  auto down = block(*mix, 100, 100);
  EXPECT_NEAR(down[0], q(8000) * 0.99f, 1e-6);  // the ramp's first frame
  EXPECT_NEAR(down[198], 0.0f, 1e-6);           // reaches 0 at the block's end
  EXPECT_GT(down[0], down[100]);

  // Muted: the file is not read, so it may even vanish.
  fs::resize_file(st.paths[0], 0);
  auto silent = block(*mix, 200, 100);
  for (float v : silent) ASSERT_EQ(v, 0.0f);

  // Unmuting seeks to the block's position: a stem that is now short is silent.
  mix->control("a")->muted = false;
  auto gone = block(*mix, 300, 100);
  for (float v : gone) ASSERT_EQ(v, 0.0f);
}

TEST(Mixer, UnmuteSeeksToTheCurrentPosition) {
  Stems st;
  // A stem whose frame n holds n: the value read tells the position.
  auto p = st.dir / "stem-0.pcm";
  {
    std::ofstream out(p, std::ios::binary);
    for (std::int16_t i = 0; i < 2000; ++i) out.write(reinterpret_cast<const char*>(&i), 2).write(reinterpret_cast<const char*>(&i), 2);
  }
  st.defs.push_back({"a", "bass", std::nullopt, std::nullopt});
  st.paths.push_back(p);
  auto mix = st.open(2000);
  block(*mix, 0, 10);
  mix->control("a")->muted = true;
  block(*mix, 10, 10);
  block(*mix, 20, 10);
  mix->control("a")->muted = false;
  auto up = block(*mix, 1500, 10);
  // Gain ramps 0 -> 1 over ten frames; frame 9 holds the full value of frame 1509.
  EXPECT_NEAR(up[18], q(1509), 1e-7);
}

TEST(Mixer, SoloTable) {
  struct Case {
    bool mute_a, solo_a, solo_b;
    float left;  // a=1000, b=2000, c=4000
  } cases[] = {
      {false, false, false, q(7000)},
      {false, true, false, q(1000)},
      {false, true, true, q(3000)},
      {true, true, false, 0.0f},  // muted and solo: silent, still silences the rest
  };
  for (auto& c : cases) {
    Stems st;
    st.add("a", 1000, 0, 100);
    st.add("b", 2000, 0, 100);
    st.add("c", 4000, 0, 100);
    // A fresh mix per row makes the flags apply from the first frame, with no ramp from the
    // previous row.
    auto mix = st.open(100);
    mix->control("a")->muted = c.mute_a;
    mix->control("a")->solo = c.solo_a;
    mix->control("b")->solo = c.solo_b;
    auto s = block(*mix, 0, 10);
    EXPECT_FLOAT_EQ(s[0], c.left) << c.mute_a << c.solo_a << c.solo_b;
  }
}

TEST(Mixer, TheStemsEndInsideABlock) {
  Stems st;
  st.add("a", 1000, 1000, 100);
  auto mix = st.open(100);
  auto s = block(*mix, 0, 1024);
  for (std::size_t j = 0; j < 1024; ++j) ASSERT_EQ(s[2 * j], j < 100 ? q(1000) : 0.0f) << j;
  auto next = block(*mix, 1024, 1024);
  for (float v : next) ASSERT_EQ(v, 0.0f);
  // A huge position is past the end, never a write past the block.
  auto far = block(*mix, UINT64_MAX - 5, 16);
  for (float v : far) ASSERT_EQ(v, 0.0f);
}

TEST(Mixer, ChannelsTable) {
  Stems st;
  st.add("a", 1000, 3000, 100);
  auto mix = st.open(100);
  auto mono = block(*mix, 0, 10, 1);
  // Mono is the mean of both sides: (1000 + 3000) / 2 = 2000.
  EXPECT_FLOAT_EQ(mono[0], q(2000));
  auto stereo = block(*mix, 10, 10, 2);
  EXPECT_FLOAT_EQ(stereo[0], q(1000));
  EXPECT_FLOAT_EQ(stereo[1], q(3000));
  std::vector<float> untouched(8, 0.5f);
  // With zero channels there are no frames to fill, so the buffer keeps its filler.
  mix->process(20, 0, untouched);
  for (float v : untouched) EXPECT_EQ(v, 0.5f);
}

TEST(Mixer, LoudStemsAreClamped) {
  Stems st;
  for (const char* id : {"a", "b", "c"}) st.add(id, 20000, -20000, 100);
  auto mix = st.open(100);
  for (auto& c : mix->controls()) c->level = 1.5f;
  // Unclamped, each side would reach 3 * 20000 * 1.5 / 32768, about 2.75 in size.
  auto s = block(*mix, 0, 10);
  EXPECT_EQ(s[0], 1.0f);
  EXPECT_EQ(s[1], -1.0f);
}

TEST(Mixer, OpenFailsOnAMissingFile) {
  Stems st;
  st.add("a", 0, 0, 10);
  st.paths.push_back(st.dir / "missing.pcm");
  st.defs.push_back({"b", "x", std::nullopt, std::nullopt});
  auto m = StemMix::open(st.defs, st.paths, 10);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "nie mogę otworzyć ścieżki " + (st.dir / "missing.pcm").string() + ": No such file or directory");
}
