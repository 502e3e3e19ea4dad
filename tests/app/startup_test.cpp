#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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

// A write of the desktop entry that fails (here past the file-size limit, as a
// full disk fails it) is reported as that write, and leaves no cut entry behind.
TEST(DeepLinks, AFailedWriteOfTheDesktopEntryIsReportedAsTheWrite) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("quelp-scheme-" + std::to_string(::getpid()));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A child of its own: GLib reads these folders once per process.
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::signal(SIGXFSZ, SIG_IGN);
        // Less room than the entry needs; the report below gets it back (the test
        // reads the report from a file).
        rlimit usual{};
        ::getrlimit(RLIMIT_FSIZE, &usual);
        rlimit small = usual;
        small.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto st = quelp::deeplinks::register_scheme({}, "/usr/bin/quelp");
        ::setrlimit(RLIMIT_FSIZE, &usual);
        std::fprintf(stderr, "%s\n", st ? "registered" : st.error().c_str());
        std::error_code ec;
        bool left = fs::exists(root / "data/applications/dev.norvane.quelp.desktop", ec);
        fs::remove_all(root, ec);  // the child's own folder: it has a pid of its own
        std::_Exit(!st && !left ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "nie mogę zapisać .*/applications/dev\\.norvane\\.quelp\\.desktop: ");
}
