// The secondary windows over a fake desktop: the ready handshake, building by
// label, and the window commands with their answers, places and saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "state/dock.hpp"
#include "state/fake_desktop.hpp"
#include "state/neighbours.hpp"
#include "state/persisted.hpp"
#include "state/windows.hpp"
#include "support/app_fixture.hpp"

using namespace std::chrono_literals;
using namespace quelp;
using namespace quelp::state;
using quelp::testing::call;
using quelp::testing::FakeDesktop;

namespace {

// The test application with a fresh fake desktop (main at (100, 100), 440 x 195)
// and a fresh docking state; no state file.
struct Windows {
  quelp::testing::TestApp& t = quelp::testing::test_app("windows");
  std::shared_ptr<FakeDesktop> d = std::make_shared<FakeDesktop>();
  std::shared_ptr<Dock> dock = std::make_shared<Dock>();

  Windows() {
    t.app->manage<Desktop>(d);
    t.app->manage(dock);
    quelp::testing::settle_saves();
    std::error_code ec;
    std::filesystem::remove_all(t.app->dirs().config, ec);
    d->add("main", {100, 100, 440, 195});
    (void)options_tab(*t.app);
  }
  Json run(const std::string& command, Json args = Json::object()) {
    auto r = call(t, command, std::move(args));
    EXPECT_TRUE(r.known) << command;
    EXPECT_TRUE(r.value.has_value()) << command << ": " << r.value.error();
    return r.value.value_or(Json("error"));
  }
  // Saves that reached the disk while `f` ran.
  template <class F>
  std::uint64_t saves_during(F&& f) {
    auto before = saves_written();
    f();
    return saves_written() - before;
  }
  void write_state(const std::string& text) { quelp::testing::write_text(quelp::testing::state_file(*t.app), text); }
};

}  // namespace

TEST(ReadySet, OnlyKnownLabelsAreRecordedAndADestroyedWindowIsWaitedForAgain) {
  Windows w;
  auto& dock = *w.dock;
  window_ready(dock, "deconstruct");
  window_ready(dock, "youtube-web");
  window_ready(dock, "Playlist");
  EXPECT_TRUE(dock.ready.lock()->empty());
  window_ready(dock, "tube");
  window_ready(dock, "tube");
  EXPECT_EQ(dock.ready.lock()->size(), 1u);
  auto start = Clock::now();
  EXPECT_TRUE(wait_page_loaded(dock, "tube"));
  EXPECT_LT(Clock::now() - start, 1s);
  window_destroyed(*w.t.app, "tube");
  EXPECT_FALSE(wait_page_loaded(dock, "tube", 50ms));
  dock.ready.poison_for_test();
  window_ready(dock, "main");
  EXPECT_FALSE(wait_page_loaded(dock, "main", 50ms));
}

TEST(ReadySet, AWaitEndsWithTheReportOrFiveSecondsAfterItsStart) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> report_after;  // of `tube`
    bool unrelated;  // other pages report every 100 ms meanwhile
    bool ready;
  } cases[] = {
      {"report after 2 s", 2000ms, false, true},
      {"report after 2 s among others", 2000ms, true, true},
      {"no report, unrelated ones", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dock dock;
    std::atomic<bool> stop{false};
    std::thread pages([&] {
      auto start = Clock::now();
      const char* others[] = {"main", "playlist", "options", "about", "deconstruct"};
      for (int i = 0; !stop; ++i) {
        if (c.report_after && Clock::now() - start >= *c.report_after) {
          window_ready(dock, "tube");
          return;
        }
        if (c.unrelated) window_ready(dock, others[i % 5]);
        std::this_thread::sleep_for(c.unrelated ? 100ms : 10ms);
      }
    });
    auto start = Clock::now();
    bool ready = wait_page_loaded(dock, "tube");
    auto waited = Clock::now() - start;
    stop = true;
    pages.join();
    EXPECT_EQ(ready, c.ready);
    if (c.ready) {
      EXPECT_GE(waited, 1900ms);
    } else {
      // Each wake-up recomputes the rest of the five seconds from the start.
      EXPECT_GE(waited, 4900ms);
      EXPECT_LT(waited, 8s);
    }
  }
}

TEST(SecondaryWindow, BuildsOnceFromTheTableAndRefusesUnknownLabels) {
  Windows w;
  auto& d = *w.d;
  EXPECT_TRUE(secondary_window(d, "playlist"));
  EXPECT_TRUE(secondary_window(d, "playlist"));
  EXPECT_EQ(d.builds(), 1u);
  const auto& c = d.at("playlist").config;
  EXPECT_EQ(c.title, "PLAYLIST");
  EXPECT_FALSE(c.visible);
  EXPECT_TRUE(c.center);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.transparent);
  EXPECT_TRUE(c.resizable);
  EXPECT_TRUE(c.maximizable);
  EXPECT_FALSE(d.at("playlist").visible);

  EXPECT_TRUE(secondary_window(d, "equalizer"));
  const auto& eq = d.at("equalizer").config;
  EXPECT_FALSE(eq.resizable);
  EXPECT_FALSE(eq.maximizable);
  ASSERT_TRUE(eq.min_size && eq.max_size);
  EXPECT_EQ(eq.min_size->width, 440);
  EXPECT_EQ(eq.max_size->height, 340);
  EXPECT_EQ(eq.inner.width, 440);

  for (const char* label : {"Playlist", "deconstruct", "youtube-web", ""}) EXPECT_FALSE(secondary_window(d, label));
  EXPECT_EQ(d.builds(), 2u);
  // The lookup comes first: an existing window of any label is returned.
  EXPECT_TRUE(secondary_window(d, "main"));
  d.refuse_builds = {"lyrics"};
  EXPECT_FALSE(secondary_window(d, "lyrics"));
  EXPECT_FALSE(d.exists("lyrics"));
}

TEST(SecondaryWindow, VisibilityQueriesNeverBuildAWindow) {
  Windows w;
  for (const char* q :
       {"playlist_visible", "library_visible", "lyrics_visible", "tube_visible", "eq_visible", "turntable_visible"})
    EXPECT_EQ(w.run(q), Json(false)) << q;
  EXPECT_EQ(w.d->builds(), 0u);
  w.run("eq_toggle");
  EXPECT_EQ(w.run("eq_visible"), Json(true));
  w.d->at("equalizer").unreadable_visible = true;
  EXPECT_EQ(w.run("eq_visible"), Json(false));
}

TEST(WindowCommands, AToggleShowsPlacesAndSavesThenHidesAndSaves) {
  Windows w;
  std::uint64_t saves = w.saves_during([&] { EXPECT_EQ(w.run("playlist_toggle"), Json(true)); });
  EXPECT_EQ(saves, 1u);
  EXPECT_EQ(w.d->rect("playlist"), (Rect{100, 295, 440, 300}));
  EXPECT_TRUE(w.d->at("playlist").visible);
  // Shown first, then placed, kept on screen and focused.
  auto& req = w.d->requests;
  ASSERT_GE(req.size(), 3u);
  EXPECT_EQ(req.front(), "show playlist");
  EXPECT_EQ(req.back(), "focus playlist");
  EXPECT_TRUE(std::filesystem::exists(quelp::testing::state_file(*w.t.app)));

  saves = w.saves_during([&] { EXPECT_EQ(w.run("playlist_toggle"), Json(false)); });
  EXPECT_EQ(saves, 1u);
  EXPECT_FALSE(w.d->at("playlist").visible);
}

TEST(WindowCommands, TogglesAnswerWhatIsShownWhenTheShellRefuses) {
  struct Case {
    const char* command;
    const char* label;
    const char* refuse;
    bool answer;
    std::uint64_t saves;
  } cases[] = {
      {"eq_toggle", "equalizer", "hide", true, 0},   {"playlist_toggle", "playlist", "hide", true, 0},
      {"lyrics_toggle", "lyrics", "hide", false, 1}, {"library_toggle", "library", "show", false, 0},
      {"turntable_toggle", "turntable", "show", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Windows w;
    if (std::string(c.refuse) == "hide") {
      ASSERT_EQ(w.run(c.command), Json(true));
      w.d->at(c.label).refuse = {"hide"};
    } else {
      ASSERT_TRUE(secondary_window(*w.d, c.label));
      w.d->at(c.label).refuse = {"show"};
    }
    auto before = w.d->moves().size();
    std::uint64_t saves = w.saves_during([&] { EXPECT_EQ(w.run(c.command), Json(c.answer)); });
    EXPECT_EQ(saves, c.saves);
    EXPECT_EQ(w.d->moves().size(), before);  // nothing placed
  }
  // A window that cannot be built: false, nothing saved.
  Windows w;
  w.d->refuse_builds = {"playlist"};
  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("playlist_toggle"), Json(false)); }), 0u);
}

// A minimised window counts as shown; its button brings it back instead of hiding it.
TEST(WindowCommands, ATogglePressedOnAMinimisedWindowRestoresAndFocusesIt) {
  for (auto [command, label] : {std::pair{"playlist_toggle", "playlist"}, std::pair{"lyrics_toggle", "lyrics"}}) {
    SCOPED_TRACE(command);
    Windows w;
    ASSERT_EQ(w.run(command), Json(true));
    w.d->at(label).minimized = true;
    w.d->requests.clear();
    EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run(command), Json(true)); }), 0u);
    EXPECT_TRUE(w.d->at(label).visible);
    EXPECT_FALSE(w.d->at(label).minimized);
    const std::string l(label);
    EXPECT_EQ(w.d->requests, (std::vector<std::string>{"unminimize " + l, "focus " + l}));
    EXPECT_EQ(w.run(command), Json(false));  // shown again, the next press hides it
  }
}

TEST(WindowCommands, SavedPlacesAreReadFromTheStateFile) {
  Windows w;
  w.write_state(R"({"eq": {"dx": 0, "dy": 400}, "shelf": {"dx": 440, "dy": 0, "width": 300, "height": 500,)"
                R"( "visible": false}, "lyrics": {"dx": -420, "dy": 0, "width": 420, "height": 300, "visible": true}})");
  w.run("eq_toggle");
  EXPECT_EQ(w.d->rect("equalizer"), (Rect{100, 500, 440, 340}));
  w.run("library_toggle");
  EXPECT_EQ(w.d->rect("library"), (Rect{540, 100, 300, 500}));
  // Left of the main window lies off the monitor: the default side, with the saved size.
  w.run("lyrics_toggle");
  EXPECT_EQ(w.d->rect("lyrics"), (Rect{540, 100, 420, 300}));
}

TEST(WindowCommands, TheTurntableIsPlacedOnlyTheFirstTimeItIsShown) {
  Windows w;
  EXPECT_EQ(w.run("turntable_toggle"), Json(true));
  EXPECT_EQ(w.d->rect("turntable"), (Rect{540, 100, 480, 360}));
  w.d->at("turntable").r.x = 900;  // moved by hand
  EXPECT_EQ(w.run("turntable_toggle"), Json(false));
  EXPECT_EQ(w.run("turntable_toggle"), Json(true));
  EXPECT_EQ(w.d->rect("turntable").x, 900);
  EXPECT_TRUE(w.dock->turntable_placed);
}

TEST(WindowCommands, OptionsOpenUnderTheMainWindowOnTheAskedTab) {
  Windows w;
  quelp::testing::Recorder events(*w.t.app, {"options:tab"});
  std::uint64_t saves = w.saves_during([&] { EXPECT_EQ(w.run("options_show", {{"tab", "skin"}}), Json()); });
  EXPECT_EQ(saves, 0u);
  EXPECT_EQ(w.d->rect("options"), (Rect{90, 303, 460, 520}));
  EXPECT_TRUE(w.d->at("options").visible);
  auto got = events.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, Json("skin"));
  EXPECT_EQ(w.run("options_tab"), Json("skin"));
  EXPECT_EQ(w.run("options_tab"), Json());

  // Unknown tabs: no event, nothing stored, the window still shown and moved back.
  w.d->at("options").r.x = 700;
  for (Json tab : {Json("Skin"), Json("nothing"), Json(), Json("")}) {
    w.run("options_show", tab.is_null() ? Json::object() : Json{{"tab", tab}});
    EXPECT_EQ(w.d->rect("options").x, 90);
  }
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(w.run("options_tab"), Json());
  // A tab of the wrong type is refused before anything happens.
  auto bad = call(w.t, "options_show", {{"tab", 3}});
  EXPECT_FALSE(bad.value.has_value());
}

TEST(WindowCommands, AboutIsCentredOverTheMainWindowOrAtItsSavedOffset) {
  Windows w;
  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("show_about"), Json()); }), 0u);
  // (440 - 420) / 2 = 10, (195 - 460) / 2 = -132 (toward zero).
  // Centred at y = -32, then kept on screen.
  EXPECT_EQ(w.d->rect("about"), (Rect{110, 0, 420, 460}));
  w.write_state(R"({"about": {"dx": 300, "dy": 50}})");
  w.run("show_about");
  EXPECT_EQ(w.d->rect("about"), (Rect{400, 150, 420, 460}));
}

TEST(WindowCommands, TheScreenWindowWaitsForItsPageAndSavesOnlyWhenItShows) {
  Windows w;
  window_ready(*w.dock, "tube");
  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("tube_show"), Json()); }), 1u);
  EXPECT_EQ(w.d->rect("tube"), (Rect{100, 295, 420, 300}));
  ASSERT_TRUE(w.d->at("tube").min_size);
  EXPECT_EQ(w.d->at("tube").min_size->width, 200);
  // Already visible: not placed again, not saved, only kept on screen and focused.
  w.d->at("tube").r.x = 700;
  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("tube_show"), Json()); }), 0u);
  EXPECT_EQ(w.d->rect("tube").x, 700);
  EXPECT_EQ(w.d->requests.back(), "focus tube");

  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("tube_hide"), Json()); }), 1u);
  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("tube_hide"), Json()); }), 0u);  // already hidden
  EXPECT_EQ(w.run("tube_visible"), Json(false));
  w.d->at("tube").refuse = {"show"};
  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("tube_show"), Json()); }), 0u);
}

TEST(WindowCommands, AScreenPageThatReportsLateIsShownAndWaitedForBeforeTheAnswer) {
  Windows w;
  // A slow page: it reports a second after the first limit.
  std::atomic<bool> reported{false};
  std::thread page([&] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    reported = true;
    window_ready(*w.dock, "tube");
  });
  EXPECT_EQ(w.run("tube_show"), Json());
  // The answer came after the report, so the controller's first command is heard.
  EXPECT_TRUE(reported);
  EXPECT_EQ(w.d->rect("tube"), (Rect{100, 295, 420, 300}));
  page.join();
}

TEST(WindowCommands, LyricsHideSavesOnlyWhenTheWindowExists) {
  Windows w;
  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("lyrics_hide"), Json()); }), 0u);
  EXPECT_EQ(w.d->builds(), 0u);
  w.run("lyrics_toggle");
  w.d->at("lyrics").refuse = {"hide"};
  EXPECT_EQ(w.saves_during([&] { EXPECT_EQ(w.run("lyrics_hide"), Json()); }), 1u);
}

TEST(WindowCommands, DragCommandsCarryTheDockedWindows) {
  Windows w;
  w.run("playlist_toggle");
  w.run("window_drag_started", {{"label", "main"}});
  EXPECT_TRUE(w.dock->dragging);
  w.d->at("main").r.x = 130;
  window_moved(*w.t.app, "main", 130, 100);
  EXPECT_EQ(w.d->rect("playlist").x, 130);
  w.run("window_drag_finished", {{"label", "main"}});
  EXPECT_FALSE(w.dock->dragging);
  EXPECT_FALSE(call(w.t, "window_drag_started", Json::object()).value.has_value());
}

TEST(Restore, WindowsSavedOpenAreShownThenPlacedFromTheAnchor) {
  Windows w;
  auto& d = *w.d;
  Persisted record;
  record.playlist = PlaylistLayout{0, 195, 500, 250, true};
  record.shelf = PlaylistLayout{440, 0, 360, 420, false};  // saved hidden: not reopened
  record.tube = PlaylistLayout{-200, 0, 420, 300, true};
  record.eq_open = true;  // no saved offset: below the main window
  record.turntable_open = true;  // cannot be built: skipped, the lyrics window still comes
  record.lyrics = PlaylistLayout{1500, 0, 420, 500, true};  // its corner on the monitor, the rest not
  w.write_state(to_text(record));
  d.refuse_builds = {"turntable"};

  // The main window was just moved to (300, 200) and has not reported it yet.
  set_main_anchor(*w.t.app, MainLayout{300, 200});
  reopen_windows(*w.t.app, record);
  set_main_anchor(*w.t.app, std::nullopt);

  EXPECT_EQ(d.rect("playlist"), (Rect{300, 395, 500, 250}));
  EXPECT_FALSE(d.exists("library"));
  EXPECT_EQ(d.rect("tube"), (Rect{100, 200, 420, 300}));
  EXPECT_EQ(d.rect("equalizer"), (Rect{300, 395, 440, 340}));
  EXPECT_FALSE(d.exists("turntable"));
  EXPECT_EQ(d.rect("lyrics"), (Rect{1800, 200, 420, 500}));
  // The screen window gets its smaller minimum before it is shown.
  auto& req = d.requests;
  auto at = [&](const std::string& r) { return std::find(req.begin(), req.end(), r) - req.begin(); };
  EXPECT_LT(at("min tube 200 200"), at("show tube"));
  EXPECT_LT(at("show playlist"), at("move playlist 300 395"));
  EXPECT_FALSE(w.dock->anchor.lock()->has_value());

  // Then the group (led by the main window, which is on screen) and each window
  // alone are brought onto the monitor: the lyrics window sticks out on the right.
  keep_windows_on_screen(*w.t.app);
  EXPECT_EQ(d.rect("lyrics").x, 1920 - 420);
  EXPECT_EQ(d.rect("tube").x, 100);
  EXPECT_EQ(d.rect("main"), (Rect{100, 100, 440, 195}));
}
