#include <gtest/gtest.h>

#include "app.hpp"
#include "deeplinks.hpp"

TEST(SecondStart, PathsAreJoinedToTheSecondProcessDirectory) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"quelp", "a.flac"}, {"/home/u/music/a.flac"}},
      {{"quelp", "/abs/b.mp3"}, {"/abs/b.mp3"}},
      {{"quelp", "-v", "--enqueue", "c.ogg"}, {"/home/u/music/c.ogg"}},
      {{"quelp", "quelp://skin/install?url=x", "d.wav"}, {"/home/u/music/d.wav"}},
      {{"quelp", ""}, {"/home/u/music"}},
      {{"quelp", "sub/e f.flac"}, {"/home/u/music/sub/e f.flac"}},
      {{"quelp"}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(quelp::joined_second_start_paths(c.args, "/home/u/music"), c.want);
}

TEST(DeepLinks, OnlyParsableLinksOfOurSchemeAreTaken) {
  std::vector<std::string> args = {"quelp", "song.mp3", "quelp://skin/install?url=a&sha256=b",
                                   "quelp://plugin/install?id=x", "http://example.invalid/", "quelp://host:99999/x", "quelp://[::1/x"};
  auto links = quelp::deeplinks::links_in(args);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], "quelp://skin/install?url=a&sha256=b");
  EXPECT_EQ(links[1], "quelp://plugin/install?id=x");
}

TEST(DeepLinks, AddOnLinksAreSplitFromSkinLinksKeepingOrder) {
  auto split = quelp::deeplinks::split_links(
      {"quelp://skin/install?url=1", "quelp://plugin/install?id=a", "quelp://PLUGIN/install?id=b",
       "quelp://plugin/install?id=c", "quelp://skin/install?url=2"});
  EXPECT_EQ(split.plugins, (std::vector<std::string>{"quelp://plugin/install?id=a", "quelp://plugin/install?id=c"}));
  EXPECT_EQ(split.skins, (std::vector<std::string>{"quelp://skin/install?url=1", "quelp://PLUGIN/install?id=b",
                                                   "quelp://skin/install?url=2"}));
}
