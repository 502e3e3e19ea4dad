// Pure parts of the shell's services: event names from pages, the file dialog's
// extension patterns (matched by GTK's own filter) and which addresses are our pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/internal.hpp"
#include "shell/links.hpp"

using quelp::shell::valid_event_name;
using quelp::shell::internal::extension_pattern;

TEST(EventNames, OnlyLettersDigitsAndFourMarks) {
  for (const char* ok : {"a", "playlist:changed", "tube:command", "a-b/c_d:E9"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a\nb", "a b", "a.b", "zdarzenie:ź", "a\tb", "x;y", "a\"b", "\xff"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(OwnPages, OnlyTheAppSchemesHostItself) {
  for (const char* own : {"app://localhost/index.html?window=tube", "app://localhost", "APP://LocalHost/x#y"})
    EXPECT_TRUE(quelp::shell::is_own_address(own)) << own;
  for (const char* other : {"http://localhost/index.html", "app://localhost.example.org/", "app://localhost:8080/",
                            "app://user@localhost/", "app://other/", "file:///index.html", "about:blank", "",
                            "app:/index.html"})
    EXPECT_FALSE(quelp::shell::is_own_address(other)) << other;
}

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
    g_object_ref_sink(filter);
    gtk_file_filter_add_pattern(filter, extension_pattern(c.extension).c_str());
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown) << c.extension << " " << c.name;
    g_object_unref(filter);
  }
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
}
