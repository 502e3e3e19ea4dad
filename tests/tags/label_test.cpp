/*
 * Checks the text rules behind titles, file names and tag values by comparing results with literal
 * expected strings; no test here creates a file. The paths are plain text and need not exist. Most
 * tests walk a table of inputs and wanted results, so a new edge case is a new row. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "tags/container.hpp"
#include "tags/tags.hpp"
#include "util/file_names.hpp"

using quelp::tags::Tags;

// The title decides: with one, the artist is put in front if it has any text; without one, the
// artist is dropped and the file's stem is used. A path that has no stem, such as one ending in
// "..", comes back whole, and bytes that are not UTF-8 become replacement characters.
TEST(Label, EntryTitleFromTrimmedTagsOrTheFileName) {
  struct Case {
    const char* artist;
    const char* title;
    const char* path;
    std::string want;
  } cases[] = {
      {"", "  Song  ", "/m/x.mp3", "Song"},
      {" A ", "\tB\u3000", "/m/x.mp3", "A \u2014 B"},
      {"Artist", "", "/m/01 intro.flac", "01 intro"},
      {"Artist", " \u00a0\u2003 ", "/m/a.tar.gz", "a.tar"},
      {"", "", "/m/.hidden", ".hidden"},
      {"", "", "/m/noext", "noext"},
      {"", "", "/m/dir/..", "/m/dir/.."},
      {"", "", "", ""},
      {"", "", "/m/bad\xff\xfename.ogg", "bad\uFFFD\uFFFDname"},
      {"\u200bZ", "T", "/m/x.mp3", "\u200bZ \u2014 T"},  // zero-width space is not white space
  };
  for (auto& c : cases) {
    Tags t;
    t.artist = c.artist;
    t.title = c.title;
    EXPECT_EQ(quelp::tags::label(t, c.path), c.want) << c.path << " / " << c.title;
  }
}

// The count of replacements matters as much as their place. E2 82 begins a valid sequence, so both
// bytes give one mark and the z after them survives; A0 can't follow ED, so those three bytes give
// three.
TEST(FileNames, LossyTextReplacesEachIllFormedPart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xb3k", "\xc3\xb3k"},
      {"a\xe2\x82z", "a\uFFFDz"},  // a truncated sequence is one replacement
      {"\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogates are not text
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
      {"end\xf0\x9f", "end\uFFFD"},
  };
  for (auto& c : cases) EXPECT_EQ(quelp::names::lossy_utf8(c.in), c.want);
}

// Only the last dot of the last path component splits a name, and a leading dot belongs to the
// stem. A trailing slash is ignored, while "/" and ".." have no stem at all.
TEST(FileNames, StemAndExtension) {
  using quelp::names::extension;
  using quelp::names::file_stem;
  EXPECT_EQ(file_stem("/m/song.mp3"), "song");
  EXPECT_EQ(file_stem("song.mp3"), "song");
  EXPECT_EQ(file_stem("/m/dir/"), "dir");
  EXPECT_EQ(file_stem("/m/song."), "song");
  EXPECT_EQ(file_stem("/"), std::nullopt);
  EXPECT_EQ(file_stem(".."), std::nullopt);
  EXPECT_EQ(extension("/m/cover.JPEG"), "JPEG");
  EXPECT_EQ(extension("/m/.jpg"), std::nullopt);
  EXPECT_EQ(extension("/m.d/cover"), std::nullopt);
  // Lower-casing works on Unicode letters and can lengthen the text: the two bytes of İ become
  // three, an i and a combining dot.
  EXPECT_EQ(quelp::names::lower("OKŁADKA İ"), "okładka i\u0307");
}

TEST(FileNames, APathInAMessageIsCutInTheMiddleWhenItIsLong) {
  using quelp::names::shown_path;
  using quelp::names::valid_utf8;
  EXPECT_EQ(shown_path("/m/song.mp3"), "/m/song.mp3");
  // The slash plus limit - 1 letters is exactly the limit, which still counts as short enough.
  const std::string at_limit = "/" + std::string(quelp::names::kShownPathLimit - 1, 'a');
  EXPECT_EQ(shown_path(at_limit), at_limit);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"ASCII", "/" + std::string(16 << 20, 'a') + "/utwór.flac"},
      {"two-byte letters on both cuts", "/" + [] {
         // The letter takes two bytes, so this part is 10000 bytes long and a cut at an arbitrary
         // byte could split a letter.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "ż";
         return s;
       }() + "/ostatni.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shown = shown_path(c.path, 100);
    EXPECT_LE(shown.size(), 100u);
    // The lower bound keeps the cut from discarding much more than the limit of 100 bytes demands.
    EXPECT_GE(shown.size(), 90u);
    EXPECT_TRUE(valid_utf8(shown)) << shown;
    // Three bytes are the slash and one whole two-byte letter in the second row.
    EXPECT_EQ(shown.substr(0, 3), c.path.substr(0, 3));
    EXPECT_NE(shown.find("…"), std::string::npos);
    EXPECT_TRUE(shown.ends_with(c.path.substr(c.path.rfind('/'))));  // the file's name is kept
  }
}

TEST(TagsJson, StrictReaderOfTheTagsArgument) {
  using quelp::tags::from_json;
  // An unknown key is ignored even when its value is not a string; a known key is held to the
  // string type, and a missing one leaves its field empty.
  auto full = from_json({{"artist", "A"},
                         {"title", "T"},
                         {"album", "L"},
                         {"year", "1999"},
                         {"genre", "G"},
                         {"track", "2"},
                         {"other", 5}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (Tags{"A", "T", "L", "1999", "G", "2"}));
  auto some = from_json({{"title", "T"}});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, (Tags{"", "T", "", "", "", ""}));

  EXPECT_EQ(from_json({{"year", 1999}}).error(), "invalid type: integer `1999`, expected a string");
  EXPECT_EQ(from_json({{"title", nullptr}}).error(), "invalid type: null, expected a string");
  EXPECT_EQ(from_json("x").error(), "invalid type: string \"x\", expected struct Tags");

  // Comparing the dumped text also pins the order of the keys, which is not alphabetical.
  EXPECT_EQ(quelp::tags::to_json(Tags{"A", "T", "L", "1", "G", "2"}).dump(),
            R"({"artist":"A","title":"T","album":"L","year":"1","genre":"G","track":"2"})");
}

// The order of the candidate keys decides, not that of the pairs. Years are trimmed, cut to four
// characters and stripped of non-digits: " c.1987 " gives "c.19", then "19".
TEST(ContainerTags, FirstKeyOfEachListWinsOverFirstPair) {
  using quelp::tags::container::pick;
  struct Case {
    quelp::tags::container::Pairs pairs;
    Tags want;
  } cases[] = {
      // lower-case key, a white-space-only value skipped, the next candidate key taken
      {{{"title", "x"}, {"ARTIST", "   "}, {"PERFORMER", "P"}}, {"P", "x", "", "", "", ""}},
      // the release date is preferred to the date, whatever their order
      {{{"DATE", "1999"}, {"DATE_RELEASED", "2001-02-03"}}, {"", "", "", "2001", "", ""}},
      {{{"date_recorded", " c.1987 "}}, {"", "", "", "19", "", ""}},
      {{{"YEAR", "\u0662\u0660\u0661\u0669"}}, {"", "", "", "", "", ""}},  // only ASCII digits count
      {{{"PART_NUMBER", "4"}, {"TRACK", "3/12"}}, {"", "", "", "", "", "3/12"}},
      {{{"ALBUM_ARTIST", "AA"}, {"album", " L "}, {"Genre", "G"}}, {"AA", "", "L", "", "G", ""}},
      {{}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(pick(c.pairs), c.want);
}
