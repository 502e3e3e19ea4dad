/*
 * Checks a playback queue at three levels: the bare Inner state with its step rule, the JSON
 * reading and writing of entries and views, and the Playlist that puts an Inner behind a lock.
 * Random choices are made repeatable by passing step a SeedSource that yields a chosen number, so
 * the expected indices can be worked out by hand. The queue tests build their lists with the same
 * helper, whose entries differ by index. Each test makes its own state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include "playlist/playlist.hpp"
#include "quelp_shared/json.hpp"

using namespace quelp::playlist;
using quelp::json::parse_strict;

namespace {

// Gives each entry its own path, title and duration, so comparing whole entries also proves which
// index was picked: entry 2 is /m/2.flac, t2, 3.0.
std::vector<Entry> entries(std::size_t n) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"/m/" + std::to_string(i) + ".flac", "t" + std::to_string(i), 1.0 + i});
  return out;
}

// Hands back s on every call instead of reading the clock, which makes a shuffle draw predictable.
SeedSource fixed(std::uint64_t s) {
  return [s] { return s; };
}

// The seed that seed_at gives for a time before the epoch, as the clock test below checks.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
// 1700000000 s and 123456789 ns after the epoch, in nanoseconds; the number is already odd, so
// setting its lowest bit changes nothing.
constexpr std::uint64_t kLate = 1700000000123456789ull;

}  // namespace

// Shuffle with a current entry draws i = x mod (n-1) and adds one when i >= current: for n = 5,
// current = 1 and seed = 1, i is 1 and the answer is 2. With n = 1 that modulus would be zero, so
// a single entry needs its own rule.
TEST(Step, StepsWrapsAtTheEndsOrDrawsAnotherEntryByMode) {
  struct Case {
    std::size_t n;
    std::optional<std::size_t> current;
    int delta;
    bool shuffle, repeat;
    // Affects the expected index only in the shuffle rows.
    std::uint64_t seed;
    std::optional<std::size_t> target;  // also the current index afterwards when set
  } cases[] = {
      // empty queue: nothing, whatever the mode
      {0, std::nullopt, +1, false, false, 1, std::nullopt},
      {0, std::nullopt, -1, true, true, 1, std::nullopt},
      // no current entry: index 0 whatever the delta
      {3, std::nullopt, +1, false, false, 1, 0},
      {3, std::nullopt, -1, false, false, 1, 0},
      // plain steps
      {3, 1, +1, false, false, 1, 2},
      {3, 1, -1, false, false, 1, 0},
      // ends without and with repeat
      {3, 2, +1, false, false, 1, std::nullopt},
      {3, 2, +1, false, true, 1, 0},
      {3, 0, -1, false, false, 1, std::nullopt},
      {3, 0, -1, false, true, 2, 2},
      {1, 0, +1, false, false, 1, std::nullopt},
      {1, 0, +1, false, true, 1, 0},
      // shuffle: one entry is chosen even when current
      {1, 0, +1, true, false, 1, 0},
      {1, std::nullopt, -1, true, false, kGolden, 0},
      // shuffle: two entries and a current one always give the other
      {2, 0, +1, true, false, 1, 1},
      {2, 1, +1, true, false, 1, 0},
      {2, 1, -1, true, false, kGolden, 0},
      // shuffle without a current entry: x mod n
      {3, std::nullopt, +1, true, false, 1, 0},      // xorshift(1) % 3 == 0
      {3, std::nullopt, +1, true, false, kLate, 2},  // xorshift(kLate) % 3 == 2
      {5, std::nullopt, +1, true, false, kGolden, 4},
      // shuffle with a current entry: i = x mod (n-1), skipping the current one
      {3, 0, +1, true, false, 1, 2},        // i = 1 >= 0
      {3, 2, +1, true, false, 1, 1},        // i = 1 < 2
      {5, 1, -1, true, false, 1, 2},        // i = 1 >= 1
      {5, 4, +1, true, false, kGolden, 1},  // i = 1 < 4
  };
  for (const auto& c : cases) {
    // A fresh state per row, because step moves current when it finds a target.
    Inner in{c.current, entries(c.n)};
    auto target = in.step(c.delta, c.shuffle, c.repeat, fixed(c.seed));
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " current=" << (c.current ? int(*c.current) : -1)
                                      << " delta=" << c.delta << " shuffle=" << c.shuffle << " repeat=" << c.repeat);
    if (c.target) {
      ASSERT_TRUE(target.has_value());
      EXPECT_EQ(*target, in.entries[*c.target]);
      // step both returns the entry and records its index, so the two must agree.
      EXPECT_EQ(in.current, c.target);
    } else {
      EXPECT_FALSE(target.has_value());
      EXPECT_EQ(in.current, c.current);  // unchanged
    }
  }
}

// Starts at n = 2, since a lone entry is drawn again even when it is current. The seeds are odd
// because clock_seed sets the lowest bit; 1 to 1999 gives 1000 seeds for each of the 20 pairs of n
// and cur.
TEST(Step, ShuffleNeverRepeatsTheCurrentEntry) {
  for (std::size_t n = 2; n <= 6; ++n)
    for (std::size_t cur = 0; cur < n; ++cur)
      for (std::uint64_t seed = 1; seed < 2000; seed += 2) {
        Inner in{cur, entries(n)};
        auto t = in.step(+1, true, false, fixed(seed));
        ASSERT_TRUE(t);
        ASSERT_NE(*in.current, cur) << "n=" << n << " seed=" << seed;
      }
}

TEST(Step, SeedComesFromTheClockWithItsLowestBitSet) {
  using namespace std::chrono;
  system_clock::time_point epoch{};
  EXPECT_EQ(seed_at(epoch + seconds(1700000000) + nanoseconds(123456789)), kLate);
  // 2 s is 2000000000 ns, an even count, so setting the lowest bit makes it 2000000001.
  EXPECT_EQ(seed_at(epoch + seconds(2)), 2000000001ull);
  // One nanosecond before the epoch is a negative count, and a fixed seed is used for it.
  EXPECT_EQ(seed_at(epoch - nanoseconds(1)), kGolden);
  // This reads the real clock, so the bit can be checked but not the value.
  EXPECT_EQ(clock_seed() & 1u, 1u);
}

// The object form takes its keys in any order and ignores unknown ones; the array form goes by
// position. In both, source may be left out and then means Local. An integer duration is read as a
// double, and zero or negative durations pass.
TEST(EntryReader, AcceptsTheObjectAndArrayForms) {
  struct Case {
    const char* text;
    Entry want;
  } cases[] = {
      {R"({"path":"/a.mp3","title":"A","duration":3.5,"source":"local"})", {"/a.mp3", "A", 3.5, Source::Local}},
      {R"({"path":"/a.mp3","title":"A","duration":3})", {"/a.mp3", "A", 3.0, Source::Local}},
      {R"({"title":"V","extra":[1,2],"duration":0,"path":"https://www.youtube.com/watch?v=x","source":"youtube"})",
       {"https://www.youtube.com/watch?v=x", "V", 0.0, Source::Youtube}},
      {R"(["/b.flac","B",1.25])", {"/b.flac", "B", 1.25, Source::Local}},
      {R"(["/b.flac","B",-2,"youtube"])", {"/b.flac", "B", -2.0, Source::Youtube}},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced at once, so a row's text must be valid JSON; what is under
    // test is the shape of the entry.
    auto r = entry_from_json(*parse_strict(c.text));
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// The messages are compared in full. A wrong value inside an entry is located after "at", by key
// for an object and by index for an array, as in `[3]`; an absent key or a wrong length has no
// such suffix.
TEST(EntryReader, RefusesBrokenEntriesWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"title":"A","duration":1})", "missing field `path`"},
      {R"({"path":"/a","duration":1})", "missing field `title`"},
      {R"({"path":"/a","title":"A"})", "missing field `duration`"},
      {R"({"path":"/a","title":"A","duration":1,"source":"spotify"})",
       "unknown variant \"spotify\", expected `local` or `youtube` at `source`"},
      {R"({"path":"/a","title":"A","duration":1,"source":null})",
       "invalid type: null, expected `local` or `youtube` at `source`"},
      {R"({"path":"/a","title":"A","duration":"1"})", "invalid type: string \"1\", expected f64 at `duration`"},
      {R"({"path":7,"title":"A","duration":1})", "invalid type: integer `7`, expected a string at `path`"},
      {R"(["/a","A"])", "invalid length 2, expected struct Entry with 3 or 4 elements"},
      {R"(["/a","A",1,"local","x"])", "invalid length 5, expected struct Entry with 3 or 4 elements"},
      {R"(["/a","A",1,"other"])", "unknown variant \"other\", expected `local` or `youtube` at `[3]`"},
      {R"("just a path")", "invalid type: string \"just a path\", expected struct Entry"},
      {R"(12)", "invalid type: integer `12`, expected struct Entry"},
  };
  for (const auto& c : cases) {
    auto r = entry_from_json(*parse_strict(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A key given twice never reaches the reader: the strict parser refuses it.
  EXPECT_FALSE(parse_strict(R"({"path":"/a","path":"/b","title":"A","duration":1})").has_value());
}

TEST(EntryWriter, TheCompactFormReadsBackAsTheSameEntry) {
  Entry e{"/x/ą.flac", "Tytuł \"1\"", 0.7, Source::Youtube};
  auto j = to_json(e);
  EXPECT_EQ(j["path"], "/x/ą.flac");
  EXPECT_EQ(j["duration"], 0.7);
  EXPECT_EQ(j["source"], "youtube");
  // Whole entries are compared, so 0.7 must come back as the same double.
  EXPECT_EQ(*entry_from_json(j), e);
}

TEST(ViewJson, CurrentIsNullWhenAbsentAndPathOnlyInRange) {
  View v{entries(2), std::nullopt};
  EXPECT_TRUE(to_json(v)["current"].is_null());
  EXPECT_EQ(to_json(v)["entries"].size(), 2u);
  Current c{1, std::string("/m/1.flac")};
  EXPECT_EQ(to_json(c), (quelp::json::Json{{"current", 1}, {"path", "/m/1.flac"}}));
  // at throws when the key is absent, so both keys must be written even without a current entry,
  // with null as their value.
  EXPECT_TRUE(to_json(Current{}).at("path").is_null());
  EXPECT_TRUE(to_json(Current{}).at("current").is_null());
}

// An index outside the list is dropped while the entries stay: of 3 entries, index 5 is refused
// and 2 is kept. With an empty list even 0 is out of range.
TEST(Playlist, RestoreKeepsOnlyAnIndexInRange) {
  Playlist p;
  p.restore(entries(3), 5);
  EXPECT_EQ(p.view().current, std::nullopt);
  EXPECT_EQ(p.view().entries.size(), 3u);
  p.restore(entries(3), 2);
  EXPECT_EQ(p.view().current, 2u);
  p.restore({}, 0);
  EXPECT_EQ(p.view(), View{});
}

TEST(Playlist, RenameRetitlesEveryEntryWithThatPath) {
  Playlist p;
  auto list = entries(3);
  // Two entries now share a path, so one rename has to reach both.
  list[2].path = list[0].path;
  p.restore(list, std::nullopt);
  p.rename(list[0].path, "Nowy");
  auto v = p.view();
  EXPECT_EQ(v.entries[0].title, "Nowy");
  EXPECT_EQ(v.entries[1].title, "t1");
  EXPECT_EQ(v.entries[2].title, "Nowy");
  p.rename(std::string(list[0].path) + " ", "Inny");  // byte for byte only
  EXPECT_EQ(p.view().entries[0].title, "Nowy");
}

TEST(Playlist, WithAnswersTheViewTakenUnderTheLock) {
  Playlist p;
  p.restore(entries(1), 0);
  auto v = p.with([](Inner& in) {
    auto more = entries(2);
    in.entries.insert(in.entries.end(), more.begin(), more.end());  // duplicates stay
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->entries.size(), 3u);
  EXPECT_EQ(v->current, 0u);
  EXPECT_EQ(*v, p.view());
}

// An exception thrown by the function given to with poisons the queue. After that view gives an
// empty View, restore and rename have no effect, and with returns no value.
TEST(Playlist, APoisonedQueueReadsEmptyAndIgnoresChanges) {
  Playlist p;
  p.restore(entries(3), 1);
  try {
    p.with([](Inner&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(p.view(), View{});
  p.restore(entries(2), 0);
  p.rename("/m/0.flac", "x");
  EXPECT_FALSE(p.with([](Inner& in) { in.entries.clear(); }).has_value());
  EXPECT_EQ(p.view(), View{});
}
