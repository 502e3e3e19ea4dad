// Pure parts of the shell's services: event names from pages, the file dialog's
// extension patterns (matched by GTK's own filter), which addresses are our pages
// and the answer to a command name nothing serves.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "shell/internal.hpp"
#include "shell/links.hpp"

using quelp::shell::valid_event_name;
using quelp::shell::internal::extension_pattern;

// The marks are colon, hyphen, slash and underscore. Letters means ASCII ones: "ź" is refused, as
// are a dot, a quote, white space, a lone 0xff byte and the empty name.
TEST(EventNames, OnlyLettersDigitsAndFourMarks) {
  for (const char* ok : {"a", "playlist:changed", "tube:command", "a-b/c_d:E9"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a\nb", "a b", "a.b", "zdarzenie:ź", "a\tb", "x;y", "a\"b", "\xff"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

// Scheme and host compare without regard to case, and path, query and fragment do not matter. A
// port, a user name or a longer host that merely begins with localhost makes the address foreign.
TEST(OwnPages, OnlyTheAppSchemesHostItself) {
  for (const char* own : {"app://localhost/index.html?window=tube", "app://localhost", "APP://LocalHost/x#y"})
    EXPECT_TRUE(quelp::shell::is_own_address(own)) << own;
  for (const char* other : {"http://localhost/index.html", "app://localhost.example.org/", "app://localhost:8080/",
                            "app://user@localhost/", "app://other/", "file:///index.html", "about:blank", "",
                            "app:/index.html"})
    EXPECT_FALSE(quelp::shell::is_own_address(other)) << other;
}

// The "*" and "?" rows show that a wildcard in an extension stands for itself: "*" matches "a.*"
// but not "a.flac".
TEST(DialogFilters, ExtensionsMatchInAnyCaseAndOnlyThemselves) {
  struct Case {
    const char* extension;
    const char* name;
    bool shown;
  };
  for (const auto& c : std::vector<Case>{{"mp3", "a.mp3", true},
                                         {"mp3", "A.MP3", true},
                                         {"mp3", "a.Mp3", true},
                                         {"mp3", "a.mp3x", false},
                                         {"mp3", "a.mp4", false},
                                         {"flac", "utwór.FLAC", true},
                                         {"m4a", "a.M4A", true},
                                         {"*", "a.flac", false},
                                         {"*", "a.*", true},
                                         {"?", "a.x", false}}) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // A new filter has a floating reference. Sinking it makes the reference ours, so the single
    // unref below frees the filter.
    g_object_ref_sink(filter);
    gtk_file_filter_add_pattern(filter, extension_pattern(c.extension).c_str());
    GtkFileFilterInfo info{};
    // GTK reads just the fields named in contains, and a pattern is matched against the display
    // name.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown) << c.extension << " " << c.name;
    g_object_unref(filter);
  }
  // Each letter becomes a bracket with both cases, while a digit stays as it is.
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
}

// A name nothing serves is echoed in its answer cut like every wrong value a page
// sends: whole up to 1,024 bytes, else its start and end around "…", never inside
// a character.
TEST(UnknownCommands, TheEchoedNameIsCutAt1024Bytes) {
  using quelp::shell::internal::command_not_found;
  // "plugin:" is 7 bytes, so the whole name is exactly 100,000.
  const std::string long_ascii = "plugin:" + std::string(100'000 - 7, 'x');
  // Each round adds two characters of two bytes, so the loop stops at 1,500 bytes; with "koniec"
  // the name has 1,506, over the limit. A cut at an odd offset in the accents would split a
  // character.
  std::string accents;
  while (accents.size() < 1500) accents += "żó";  // two bytes each, 3000 bytes
  struct Case {
    std::string name;
    bool whole;
  };
  for (const auto& c : std::vector<Case>{{"Quit", true},
                                         {std::string(1024, 'a'), true},
                                         {std::string(1025, 'a'), false},
                                         {long_ascii, false},
                                         {"plugin:window|" + long_ascii, false},
                                         {accents + "koniec", false}}) {
    SCOPED_TRACE(c.name.size());
    const std::string answer = command_not_found(c.name);
    ASSERT_TRUE(answer.starts_with("Command ") && answer.ends_with(" not found")) << answer.substr(0, 40);
    // 8 is the length of "Command " and 10 that of " not found"; what lies between is the echoed
    // name.
    const std::string echoed = answer.substr(8, answer.size() - 8 - 10);
    if (c.whole) {
      EXPECT_EQ(echoed, c.name);
      continue;
    }
    // The limit covers the mark too: start, "…" and end together fit in 1,024 bytes.
    EXPECT_LE(echoed.size(), 1024u);
    const auto gap = echoed.find("…");
    ASSERT_NE(gap, std::string::npos);
    EXPECT_TRUE(c.name.starts_with(echoed.substr(0, gap)));
    // "…" takes three bytes in UTF-8, so the kept end starts at gap + 3.
    EXPECT_TRUE(c.name.ends_with(echoed.substr(gap + 3)));
    EXPECT_TRUE(g_utf8_validate(echoed.data(), gssize(echoed.size()), nullptr));
  }
}
