// The window manager's docking state and the functions that keep the group of
// windows together: the ready set of the pages, the title-bar drag of the main
// window with the windows docked to it, keeping windows on a monitor, minimising
// together, snapping one window to its neighbours, and placing a secondary window
// beside the main window from its saved layout.
//
// Each function comes twice: over a `Desktop` and a `Dock` (the whole algorithm,
// used by the tests with a fake desktop) and over the application (the shell's
// windows, the saving and the state file around it).
//
// Units: physical pixels everywhere. Locks: each field of `Dock` has its own; no
// function holds two, and no window request is made while one is held, except
// `minimized_with_main`, which `sync_minimize` holds across its requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "state/desktop.hpp"
#include "state/persisted.hpp"
#include "util/guarded.hpp"

namespace quelp::state {

using Clock = std::chrono::steady_clock;

struct Position {
  int x = 0, y = 0;  // physical pixels
  bool operator==(const Position&) const = default;
};

// A window travelling with the main window, at its offset from the main window.
struct Docked {
  std::string label;
  int dx = 0, dy = 0;
  bool operator==(const Docked&) const = default;
};

// What a save needs of a window beyond its cached geometry.
struct Seen {
  bool shown = false;               // shown at least once in this run
  std::optional<Offset> hidden_at;  // while hidden: its offset from the main window when it was hidden
};

struct Dock {
  // Labels whose page has reported `window_ready`. A label leaves only when its
  // window is destroyed, so a rebuilt page is waited for again.
  Guarded<std::set<std::string, std::less<>>> ready;
  std::condition_variable ready_cond;  // all waiters woken on each report

  Guarded<std::vector<Docked>> docked;               // during a drag of `main`, in the order found
  Guarded<std::optional<Clock::time_point>> last_move;  // the main window's last move of the drag
  Guarded<std::optional<Position>> main_position;    // the main window's position as last seen
  Guarded<std::optional<Position>> anchor;           // placements measure from it while set (restore)
  std::atomic<bool> dragging{false};                 // a title-bar drag of `main` runs
  std::atomic<bool> turntable_placed{false};         // the turntable toggle placed its window once

  // The windows minimised because the main window was (one list per process,
  // like the docking state itself).
  Guarded<std::vector<std::string>> minimized_with_main;

  // By label; a destroyed window is forgotten.
  Guarded<std::map<std::string, Seen, std::less<>>> seen;
};

// ---- pages ready ----
// Records a page's report; labels other than `main` and the eight secondary
// windows are ignored. GUI thread.
void window_ready(Dock& dock, std::string_view label);
void window_ready(shell::App& app, std::string_view label);
// A destroyed window's page is no longer ready.
void window_destroyed(shell::App& app, std::string_view label);
// True when `label` is ready now or becomes ready within `limit` of the start of
// the wait. Blocking: never on the GUI thread, which delivers the reports.
bool wait_page_loaded(Dock& dock, std::string_view label,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));
bool wait_page_loaded(shell::App& app, std::string_view label,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

// ---- shown and hidden ----
// Every show and hide of every window, whoever asked for it (GUI thread). A window
// that goes hidden keeps its offset from the main window as it is now: the place it
// comes back to, docked, wherever the main window has gone meanwhile.
void window_visibility(Desktop& desktop, Dock& dock, std::string_view label, bool visible);
void window_visibility(shell::App& app, std::string_view label, bool visible);

// ---- dragging the main window ----
// The title bar's protocol; `label` is the dragged window.
void window_drag_started(Desktop& desktop, Dock& dock, std::string_view label);
void window_drag_finished(Desktop& desktop, Dock& dock, std::string_view label);
void window_drag_started(shell::App& app, std::string_view label);
void window_drag_finished(shell::App& app, std::string_view label);  // then asks for a save
// Every move event of every window (GUI thread). During a drag of `main` the
// docked windows follow; the group is rebuilt after a pause of more than 250 ms.
// Answers whether the move asks for a state save.
bool window_moved(Desktop& desktop, Dock& dock, std::string_view label, int x, int y, Clock::time_point now);
void window_moved(shell::App& app, std::string_view label, int x, int y);

// ---- keeping on screen, minimising together, snapping ----
// Shifts the visible listed windows together onto the work area of the monitor
// that overlaps the first of them most.
void keep_on_screen(Desktop& desktop, const std::vector<std::string>& labels);
void keep_on_screen(shell::App& app, const std::vector<std::string>& labels);
// Minimises the visible windows with the main window, or restores the ones it
// minimised (GUI thread: the window-event handler).
void sync_minimize(Desktop& desktop, Dock& dock);
void sync_minimize(shell::App& app);
// Snaps the window to the edges of its visible neighbours (20 px).
void stick(Desktop& desktop, std::string_view label);
void stick(shell::App& app, std::string_view label);

// ---- placement ----
// Whether the point lies inside the full rectangle of one of the monitors.
bool on_some_monitor(const std::vector<shell::Monitor>& monitors, int x, int y);
bool on_some_monitor(Desktop& desktop, int x, int y);
// The point placements measure from: `anchor` while set, else the main window's
// current position.
std::optional<Position> main_anchor(Desktop& desktop, Dock& dock);

// A saved place: offset from the main window and, for resizable windows, size.
struct SavedPlace {
  int dx = 0, dy = 0;
  std::optional<shell::Size> size;
};
std::optional<SavedPlace> saved_place(const std::optional<PlaylistLayout>& layout);
std::optional<SavedPlace> saved_place(const std::optional<Offset>& offset);

enum class Side { Below, Right };
struct PlaceRule {
  std::string_view label;
  bool restore_size;
  Side side;             // the default place, also the fallback
  std::string_view name;  // in the log
};
inline constexpr PlaceRule kPlayerRule{"playlist", true, Side::Below, "listy"};
inline constexpr PlaceRule kShelfRule{"library", true, Side::Right, "zbioru list"};
inline constexpr PlaceRule kLyricsRule{"lyrics", true, Side::Right, "tekstu"};
inline constexpr PlaceRule kTubeRule{"tube", true, Side::Below, "ekranu"};
inline constexpr PlaceRule kEqRule{"equalizer", false, Side::Below, "korektora"};
inline constexpr PlaceRule kTurntableRule{"turntable", false, Side::Right, "gramofonu"};
inline constexpr PlaceRule kYoutubeWebRule{"youtube-web", true, Side::Right, "YouTube"};

// Puts the window at `anchor` + the saved offset when that point lies on a
// monitor (restoring the size when the rule says so), else at the default side
// of the main window. A saved offset of (0, 0) counts as none.
void place(Desktop& desktop, const PlaceRule& rule, Position anchor, const std::optional<SavedPlace>& saved);
// The same, measured from `main_anchor`; nothing without a main window or anchor.
void place_from_anchor(Desktop& desktop, Dock& dock, const PlaceRule& rule, const std::optional<SavedPlace>& saved);

// The placement family over the application; the first two without a layout and
// the last read their layout from state.json themselves.
void place_by_player(shell::App& app);
void place_by_player(shell::App& app, const std::optional<PlaylistLayout>& layout);
void place_shelf(shell::App& app);
void place_shelf(shell::App& app, const std::optional<LibraryLayout>& layout);
void place_lyrics(shell::App& app, const std::optional<PlaylistLayout>& layout);
void place_tube(shell::App& app, const std::optional<LibraryLayout>& layout);
void place_eq(shell::App& app, const std::optional<Offset>& offset);
void place_turntable(shell::App& app, const std::optional<Offset>& offset);
// Measured from the main window's live position, never the anchor.
void place_youtube_web(shell::App& app);

// The docking labels, in scanning order; `about` and `deconstruct` never dock.
inline constexpr std::string_view kDockingOrder[] = {"playlist", "equalizer", "lyrics",    "youtube-web",
                                                     "library",  "tube",      "turntable", "options"};

}  // namespace quelp::state
