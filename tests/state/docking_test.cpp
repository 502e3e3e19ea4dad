// The window manager over a fake desktop: docking during a drag of the main
// window, keeping windows on screen, placement, snapping and minimising together.
#include <gtest/gtest.h>

#include <chrono>

#include "state/dock.hpp"
#include "state/fake_desktop.hpp"

using namespace std::chrono_literals;
using namespace quelp;
using namespace quelp::state;
using quelp::testing::FakeDesktop;

namespace {

// Exercises the window manager's free functions against an in-memory desktop, then compares the
// resulting rectangles or the log of requests. Docking tests go through a drag helper that writes
// the main window's new place into the fake, as a window system would, and then reports it, so the
// manager only has to move the others. Drag state passes between calls in a `Dock`: start, moves,
// then finish. The other groups call placement, snapping, on-screen shifting and minimising
// directly. Most rectangles derive from this main window, whose right edge is x = 540 and bottom
// edge y = 295.
constexpr Rect kMain{100, 100, 440, 195};

// A drag of `main` from its place to each point in turn, one event per point at
// the given times.
struct Drag {
  // Both are references, so the desktop and the dock must outlive the drag.
  FakeDesktop& d;
  Dock& dock;
  // Fixed when the drag is built; times given to `move` count from here, not from the previous
  // event, so pauses can be tested without sleeping.
  Clock::time_point t0 = Clock::now();

  void start() { window_drag_started(d, dock, "main"); }
  // Writes the rectangle directly instead of through `set_position`, so the main window's own step
  // never shows up in `requests`. The result is what `window_moved` returns: whether the new place
  // should be saved.
  bool move(int x, int y, std::chrono::milliseconds at) {
    d.at("main").r.x = x;
    d.at("main").r.y = y;
    return window_moved(d, dock, "main", x, y, t0 + at);
  }
  void finish() { window_drag_finished(d, dock, "main"); }
};

}  // namespace

// Each row puts one other window near the main one and drags once. Gaps of up to 24 px dock and 30
// px does not; the slack also covers a window that merely reaches past a corner, such as one whose
// bottom is at y = 100 and whose left edge is 20 px beyond x = 540. Hidden windows and the `about`
// and `deconstruct` labels stay put even when flush.
TEST(Docking, TouchingWindowsFollowTheMainWindowAndDistantOnesStay) {
  struct Case {
    const char* what;
    const char* label;
    Rect r;
    bool visible;
    bool docks;
  } cases[] = {
      {"24 px below", "playlist", {100, 295 + 24, 440, 300}, true, true},
      {"30 px below", "playlist", {100, 295 + 30, 440, 300}, true, false},
      {"flush below", "playlist", {100, 295, 440, 300}, true, true},
      {"24 px right", "library", {540 + 24, 100, 360, 420}, true, true},
      {"30 px right", "library", {540 + 30, 100, 360, 420}, true, false},
      {"above, overlapping by the slack", "lyrics", {540 + 20, -400, 420, 500}, true, true},
      {"diagonal beyond the slack", "lyrics", {540 + 25, 295 + 10, 420, 500}, true, false},
      {"left, flush", "tube", {-320, 120, 420, 300}, true, true},
      {"hidden, flush below", "playlist", {100, 295, 440, 300}, false, false},
      {"about, flush below", "about", {100, 295, 420, 460}, true, false},
      {"stem window, flush below", "deconstruct", {100, 295, 420, 460}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop d;
    Dock dock;
    d.add("main", kMain);
    d.add(c.label, c.r, c.visible);
    Drag drag{d, dock};
    drag.start();
    // The main window goes from (100, 100) to (150, 80), so a docked window must shift by exactly
    // +50, -20 and keep its size.
    drag.move(150, 80, 0ms);
    const Rect after = d.rect(c.label);
    if (c.docks)
      EXPECT_EQ(after, (Rect{c.r.x + 50, c.r.y - 20, c.r.width, c.r.height}));
    else
      EXPECT_EQ(after, c.r);
    drag.finish();
  }
}

// The equaliser touches only the playlist (295 + 300 = 595) and is created before it, so a single
// pass over the labels that compares with the main window alone would miss it. The search has to
// go on from windows already docked.
TEST(Docking, AWindowDocksThroughAChainOfTouchingWindows) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain);
  d.add("equalizer", {100, 595, 440, 340});  // below the playlist, not the main window
  d.add("playlist", {100, 295, 440, 300});
  d.add("turntable", {100, 960, 480, 360});  // 25 px below the equaliser: stays
  Drag drag{d, dock};
  drag.start();
  drag.move(110, 90, 0ms);
  // 16 ms after the first move the group is still the same, and positions come from the stored
  // offsets: 60 + 195 = 255 for the playlist and 60 + 495 = 555 for the equaliser.
  drag.move(130, 60, 16ms);
  EXPECT_EQ(d.rect("playlist"), (Rect{130, 255, 440, 300}));
  EXPECT_EQ(d.rect("equalizer"), (Rect{130, 555, 440, 340}));
  EXPECT_EQ(d.rect("turntable"), (Rect{100, 960, 480, 360}));
  // Copies the group, so the lock is held for this statement only.
  auto group = *dock.docked.lock();
  ASSERT_EQ(group.size(), 2u);
  // Offsets are measured from the main window's corner at the start of the drag, also for a window
  // docked through another: 295 - 100 = 195 here, 595 - 100 = 495 for the equaliser. The order is
  // that of discovery, not of creation.
  EXPECT_EQ(group[0], (Docked{"playlist", 0, 195}));
  EXPECT_EQ(group[1], (Docked{"equalizer", 0, 495}));
}

TEST(Docking, ThePauseBeforeAMoveDecidesWhetherTheGroupIsRebuilt) {
  // The playlist docks on the first move, then leaves the main window; only a
  // rebuilt group forgets it.
  struct Case {
    // Time between the first and second move. The limit is exclusive: 250 ms keeps the group, 251
    // ms rebuilds it.
    std::chrono::milliseconds gap;
    bool rebuilt;
  } cases[] = {{16ms, false}, {250ms, false}, {251ms, true}, {2s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    FakeDesktop d;
    Dock dock;
    d.add("main", kMain);
    d.add("playlist", {100, 295, 440, 300});
    Drag drag{d, dock};
    drag.start();
    drag.move(110, 100, 0ms);
    // Without this first docking, a playlist left at 900 later would prove nothing about a
    // rebuild.
    ASSERT_EQ(d.rect("playlist").x, 110);
    // Moved behind the manager's back, far from the main window. A kept group still holds offset 0
    // and pulls it to x = 120; a rebuilt one no longer finds it touching and leaves it at 900.
    d.at("playlist").r = {900, 700, 440, 300};
    drag.move(120, 100, c.gap);
    EXPECT_EQ(d.rect("playlist").x, c.rebuilt ? 900 : 120);
  }
}

// Separates the two results of a move event: the docking side effect, which needs a running drag
// and a real change of place, and the returned wish to save, which needs neither.
TEST(Docking, MovesOutsideADragOrAtTheSamePlaceMoveNothingButMaySave) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain);
  d.add("playlist", {100, 295, 440, 300});
  auto t = Clock::now();
  // Not dragging: the move only asks for a save.
  EXPECT_TRUE(window_moved(d, dock, "main", 300, 300, t));
  // The playlist is flush below the main window, so it would have followed had a drag been
  // running.
  EXPECT_TRUE(d.moves().empty());
  Drag drag{d, dock};
  drag.start();
  EXPECT_TRUE(drag.move(100, 100, 0ms));  // where the drag started
  EXPECT_TRUE(d.moves().empty());
  drag.finish();
  // Which windows' moves ask for a save.
  struct Case {
    const char* label;
    bool saves;
  } cases[] = {{"main", true},      {"playlist", true},  {"library", true},     {"lyrics", true},
               {"tube", true},      {"equalizer", true}, {"turntable", true},   {"about", true},
               {"youtube-web", true}, {"options", false}, {"deconstruct", false}, {"nothing", false}};
  // Only `main` and `playlist` exist on this desktop, so the answer depends on the label and not
  // on whether the window is there.
  for (const auto& c : cases) EXPECT_EQ(window_moved(d, dock, c.label, 1, 2, t), c.saves) << c.label;
}

TEST(Docking, AFailedMoveOfOneDockedWindowLeavesTheOthersMoving) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain);
  // The refusal applies to this window's position requests alone; its rectangle stays readable, so
  // it still docks and the failure comes at the moment of moving.
  d.add("playlist", {100, 295, 440, 300}).refuse = {"move"};
  d.add("library", {540, 100, 360, 420});
  Drag drag{d, dock};
  drag.start();
  drag.move(90, 100, 0ms);
  EXPECT_EQ(d.rect("playlist").x, 100);
  // Flush with the main window's right edge at 540, it follows the 10 px to the left although the
  // playlist's request failed.
  EXPECT_EQ(d.rect("library").x, 530);
}

TEST(Docking, APoisonedLockSkipsTheDockingButNotTheSave) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain);
  d.add("playlist", {100, 295, 440, 300});
  Drag drag{d, dock};
  drag.start();
  // Poisoned after the start, so the drag itself began normally and the move is the first to meet
  // the unusable lock.
  dock.main_position.poison_for_test();
  EXPECT_TRUE(drag.move(150, 100, 0ms));
  EXPECT_EQ(d.rect("playlist").x, 100);
}

// Finishing a drag corrects the main window and applies the same shift to its docked windows, then
// clears the drag state so the next drag starts from nothing.
TEST(Docking, TheEndOfADragBringsTheGroupBackOnScreenInOnePiece) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain);
  d.add("playlist", {100, 295, 440, 300});
  Drag drag{d, dock};
  drag.start();
  drag.move(1700, 300, 0ms);  // half off the right edge
  ASSERT_EQ(d.rect("playlist"), (Rect{1700, 495, 440, 300}));
  drag.finish();
  // The right edge was at 1700 + 440 = 2140, which is 220 px past 1920, so both windows go back by
  // 220 and the playlist stays flush below.
  EXPECT_EQ(d.rect("main"), (Rect{1480, 300, 440, 195}));
  EXPECT_EQ(d.rect("playlist"), (Rect{1480, 495, 440, 300}));
  EXPECT_FALSE(dock.dragging);
  EXPECT_TRUE(dock.docked.lock()->empty());
  EXPECT_FALSE(dock.last_move.lock()->has_value());
}

TEST(Docking, DraggingAnotherWindowDocksNothingAndKeepsItOnScreen) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain);
  d.add("playlist", {1800, 295, 440, 300});
  // Only a drag of `main` sets `dragging`; for another label the later finish still brings that
  // window back on screen, alone.
  window_drag_started(d, dock, "playlist");
  EXPECT_FALSE(dock.dragging);
  EXPECT_TRUE(window_moved(d, dock, "playlist", 1800, 295, Clock::now()));
  window_drag_finished(d, dock, "playlist");
  EXPECT_EQ(d.rect("playlist").x, 1920 - 440);
  EXPECT_EQ(d.rect("main"), kMain);
}

// The shift is computed from the first listed window and applied unchanged to the rest. Below the
// bottom, for example, the main window needs 1080 - 195 - 1000 = -115; the playlist goes from 1195
// to 1080 and so lies wholly under the monitor, because keeping the group together comes first.
TEST(KeepOnScreen, ShiftsTheListedWindowsByWhatTheFirstOneNeeds) {
  // The first rectangle is the full monitor, the second the work area. The 30 px strip at the top
  // makes the two differ, so a window at y = 0 has to come down to 30.
  const shell::Monitor left{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1.0};
  const shell::Monitor right{{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1.0};
  struct Case {
    const char* what;
    std::vector<shell::Monitor> monitors;
    Rect first;
    Rect expected;
  } cases[] = {
      {"inside: no move", {left}, {100, 100, 440, 195}, {100, 100, 440, 195}},
      {"off the right edge", {left}, {1700, 300, 440, 195}, {1480, 300, 440, 195}},
      {"above the work area", {left}, {100, 0, 440, 195}, {100, 30, 440, 195}},
      {"below the bottom", {left}, {100, 1000, 440, 195}, {100, 885, 440, 195}},
      {"wider than the work area", {left}, {-50, 100, 2000, 195}, {0, 100, 2000, 195}},
      {"exactly as wide as the work area", {left}, {10, 100, 1920, 195}, {0, 100, 1920, 195}},
      // 220 px on each monitor: the later one in the list wins.
      {"equal overlap of two monitors", {left, right}, {1700, 100, 440, 195}, {1920, 100, 440, 195}},
      {"equal overlap, other order", {right, left}, {1700, 100, 440, 195}, {1480, 100, 440, 195}},
      {"mostly on the right monitor", {left, right}, {1900, 100, 440, 195}, {1920, 100, 440, 195}},
      {"off every monitor: the last one", {left, right}, {5000, 100, 440, 195}, {3400, 100, 440, 195}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop d;
    d.screens = c.monitors;
    d.add("main", c.first);
    d.add("playlist", {c.first.x, c.first.y + c.first.height, 440, 300});
    // Order matters: the first label is the reference for the shift.
    keep_on_screen(d, {"main", "playlist"});
    EXPECT_EQ(d.rect("main"), c.expected);
    EXPECT_EQ(d.rect("playlist").x, c.expected.x);
    EXPECT_EQ(d.rect("playlist").y - d.rect("main").y, c.first.height);
  }
}

// The reference is the first listed window that is visible and readable. The hidden one, the
// unknown label and the unreadable one are passed over and not moved, which leaves `lyrics`: 1800
// + 420 = 2220, so it shifts by -300 to 1500.
TEST(KeepOnScreen, SkipsWindowsItCannotSeeAndStopsWithoutMonitors) {
  FakeDesktop d;
  d.add("main", {1700, 300, 440, 195}, false);  // hidden: not the reference
  d.add("lyrics", {1800, 300, 420, 500});
  d.add("tube", {100, 100, 420, 300}).unreadable_rect = true;
  keep_on_screen(d, {"main", "nothing", "tube", "lyrics"});
  EXPECT_EQ(d.rect("main").x, 1700);
  EXPECT_EQ(d.rect("tube").x, 100);
  EXPECT_EQ(d.rect("lyrics").x, 1500);

  // A failed monitor query and an empty list are separate cases, and both must leave the window
  // where it is, even at 1800, where it hangs over the edge.
  d.screens = std::nullopt;
  d.at("lyrics").r.x = 1800;
  keep_on_screen(d, {"lyrics"});
  d.screens = std::vector<shell::Monitor>{};
  keep_on_screen(d, {"lyrics"});
  EXPECT_EQ(d.rect("lyrics").x, 1800);
}

// Offsets count from the main window's corner at (100, 100), so {10, 400} gives (110, 500). An
// offset of (0, 0) means unset. The resulting corner must lie on a monitor, with right and bottom
// edges excluded: 100 + 1820 = 1920 falls back to the default place, while 100 - 100 = 0 is
// accepted.
TEST(Placement, SavedOffsetsAreUsedOnlyWhenTheyAreSetAndOnAMonitor) {
  struct Case {
    const char* what;
    PlaceRule rule;
    std::optional<SavedPlace> saved;
    Rect expected;
  } cases[] = {
      {"no layout: below", kPlayerRule, std::nullopt, {100, 295, 440, 300}},
      {"no layout: right", kShelfRule, std::nullopt, {540, 100, 440, 300}},
      {"offset and size", kPlayerRule, SavedPlace{10, 400, shell::Size{500, 250}}, {110, 500, 500, 250}},
      {"offset (0, 0): default place, size kept", kPlayerRule, SavedPlace{0, 0, shell::Size{500, 250}},
       {100, 295, 440, 300}},
      {"fixed-size window: no size", kEqRule, SavedPlace{-50, 300, shell::Size{500, 250}}, {50, 400, 440, 300}},
      {"off every monitor: default place", kEqRule, SavedPlace{5000, 0, std::nullopt}, {100, 295, 440, 300}},
      {"off every monitor, right side", kTurntableRule, SavedPlace{0, -500, std::nullopt}, {540, 100, 440, 300}},
      // (1920, y) is just past the right edge; (0, 0) the top-left corner itself.
      {"on the right edge: outside", kLyricsRule, SavedPlace{1820, 0, std::nullopt}, {540, 100, 440, 300}},
      {"on the bottom edge: outside", kTubeRule, SavedPlace{0, 980, std::nullopt}, {100, 295, 440, 300}},
      {"on the left and top edges: inside", kTubeRule, SavedPlace{-100, -100, std::nullopt}, {0, 0, 440, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop d;
    Dock dock;
    d.add("main", kMain);
    // Starts away from every expected place, so a placement that does nothing fails; its 440 x 300
    // size is what remains when no saved size applies.
    d.add(std::string(c.rule.label), {700, 400, 440, 300});
    place_from_anchor(d, dock, c.rule, c.saved);
    EXPECT_EQ(d.rect(c.rule.label), c.expected);
  }
}

TEST(Placement, TheAnchorWinsOverTheMainWindowsLivePlace) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain);
  d.add("playlist", {700, 400, 440, 300});
  *dock.anchor.lock() = Position{300, 200};  // moved there, not reported yet
  // Below the anchor, not below the live window: 200 + 195 = 395, with the height still taken from
  // the main window.
  place_from_anchor(d, dock, kPlayerRule, std::nullopt);
  EXPECT_EQ(d.rect("playlist"), (Rect{300, 395, 440, 300}));

  // An unreadable main size puts the window on the anchor itself.
  d.add("library", {700, 400, 360, 420});
  d.at("main").unreadable_rect = true;
  // The default place to the right needs the main window's width; without it no offset is added.
  place_from_anchor(d, dock, kShelfRule, std::nullopt);
  EXPECT_EQ(d.rect("library"), (Rect{300, 200, 360, 420}));

  // Without an anchor and with an unreadable main window nothing moves.
  dock.anchor.lock()->reset();
  d.at("playlist").r = {700, 400, 440, 300};
  place_from_anchor(d, dock, kPlayerRule, std::nullopt);
  EXPECT_EQ(d.rect("playlist"), (Rect{700, 400, 440, 300}));
}

// With no monitors to test it against, the saved offset (20, 20) is dropped, but the saved size is
// independent of that check and still applies.
TEST(Placement, WithoutMonitorsTheDefaultPlaceIsUsed) {
  FakeDesktop d;
  Dock dock;
  d.screens = std::nullopt;
  d.add("main", kMain);
  d.add("library", {700, 400, 360, 420});
  place_from_anchor(d, dock, kShelfRule, SavedPlace{20, 20, shell::Size{400, 400}});
  EXPECT_EQ(d.rect("library"), (Rect{540, 100, 400, 400}));
}

// Snapping closes the gap to a neighbour and also lines up the near edges: from (555, 108) it is
// 15 px left to 540 and 8 px up to 100. A window already flush with one neighbour must not be
// drawn to another one 10 px away.
TEST(Stick, SnapsToTheNearestNeighbourEdgeAndAligns) {
  struct Case {
    const char* what;
    Rect me;
    Rect expected;
  } cases[] = {
      {"15 px right of main, 8 px lower: flush and aligned", {555, 108, 300, 200}, {540, 100, 300, 200}},
      {"12 px below main, 5 px left: stacked and aligned", {95, 307, 300, 200}, {100, 295, 300, 200}},
      {"far away: no move", {1000, 700, 300, 200}, {1000, 700, 300, 200}},
      {"flush right of main, 10 px above the playlist: no move", {540, 100, 300, 185}, {540, 100, 300, 185}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop d;
    d.add("main", kMain);
    d.add("playlist", {100, 295, 440, 300});
    d.add("library", {2000, 2000, 10, 10}, false);  // hidden: no neighbour
    d.add("youtube-web", c.me);
    stick(d, "youtube-web");
    EXPECT_EQ(d.rect("youtube-web"), c.expected);
  }
}

TEST(Stick, TheSmallestMoveWinsAndAFailedMoveIsHarmless) {
  FakeDesktop d;
  d.add("main", kMain);
  d.add("tube", {560, 420, 200, 200});         // 20 px below it, 8 px off its left edge: 28
  d.add("youtube-web", {552, 100, 300, 300});  // 12 px right of main, tops aligned: 12
  stick(d, "youtube-web");
  // The cost of a snap is the sum of both shifts, so 12 + 0 for the main window beats 20 + 8 for
  // `tube`.
  EXPECT_EQ(d.rect("youtube-web"), (Rect{540, 100, 300, 300}));
  d.at("youtube-web").r = {552, 100, 300, 300};
  d.at("youtube-web").refuse = {"move"};
  stick(d, "youtube-web");
  EXPECT_EQ(d.rect("youtube-web").x, 552);
  // An unknown label must simply return; an exception here would fail the test.
  stick(d, "nothing");
}

// Each extra window is excluded for its own reason: hidden, already minimised, state unreadable,
// or not a single-page window. Only the playlist qualifies, and the manager remembers it so that
// restoring touches nothing the user had minimised before.
TEST(SyncMinimize, VisibleWindowsGoDownWithTheMainWindowAndOnlyTheyComeBack) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain);
  d.add("playlist", {100, 295, 440, 300});
  d.add("library", {540, 100, 360, 420}, false);
  d.add("tube", {100, 600, 420, 300}).minimized = true;
  d.add("lyrics", {960, 100, 420, 500}).unreadable_minimized = true;
  d.add("youtube-web", {960, 600, 420, 500}).single_page = false;

  sync_minimize(d, dock);  // main not minimised: nothing listed, nothing restored
  EXPECT_TRUE(d.requests.empty());

  d.at("main").minimized = true;
  sync_minimize(d, dock);
  sync_minimize(d, dock);  // a second event (focus, resize) changes nothing
  EXPECT_EQ(d.requests, (std::vector<std::string>{"minimize playlist"}));
  EXPECT_TRUE(d.at("playlist").minimized);
  EXPECT_FALSE(d.at("youtube-web").minimized);

  // Empties the log so the next comparison sees the restoring requests alone.
  d.requests.clear();
  d.at("main").minimized = false;
  sync_minimize(d, dock);
  sync_minimize(d, dock);
  // The main window takes the focus back from the windows mapped after it.
  EXPECT_EQ(d.requests, (std::vector<std::string>{"unminimize playlist", "focus main"}));
  EXPECT_FALSE(d.at("playlist").minimized);
  // It was minimised before the main window, so it never entered the list and stays down.
  EXPECT_TRUE(d.at("tube").minimized);
  EXPECT_TRUE(dock.minimized_with_main.lock()->empty());
}

// Two separate obstacles with one check at the end: first the main window is minimised but cannot
// be queried, then it can be queried but the list of windows to restore is unusable. Without the
// list, minimising the playlist would leave no record for bringing it back.
TEST(SyncMinimize, AnUnreadableMainWindowOrAPoisonedListDoNothing) {
  FakeDesktop d;
  Dock dock;
  d.add("main", kMain).minimized = true;
  d.add("playlist", {100, 295, 440, 300});
  d.at("main").unreadable_minimized = true;
  sync_minimize(d, dock);
  d.at("main").unreadable_minimized = false;
  dock.minimized_with_main.poison_for_test();
  sync_minimize(d, dock);
  EXPECT_TRUE(d.requests.empty());
}
