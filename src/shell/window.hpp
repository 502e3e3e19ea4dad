// A window by label: a GtkWindow with one web view, plus a cache of its geometry
// and state that any thread can read without waiting for the GUI thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GVariant GVariant;

namespace quelp::shell {

struct Size {
  int width = 0, height = 0;
};

// What reaches the desktop is bounded: X refuses a property of 16 MiB or more
// (and ends the program over it), and GDK cannot make a native window larger
// than 32767 pixels. Sizes are also kept within the monitors (window.cpp).
inline constexpr std::size_t kTitleLimit = 1024;   // bytes of a window's title
inline constexpr std::size_t kLabelLimit = 256;    // bytes of a window's label
inline constexpr int kExtentLimit = 32767;         // logical pixels of a size
// Where a page fetches its parcels (Window::kParcelFrom): the path, then the token.
inline constexpr std::string_view kParcelPath = "/.parcel/";
inline constexpr std::string_view kParcelPrefix = "app://localhost/.parcel/";
// `title` cut to at most kTitleLimit bytes, never inside a character.
std::string bounded_title(std::string_view title);

// One event ("name\npayload") as WebKit takes a function's arguments: written out
// the first time a window sends it and then shared by every window it goes to, so
// a large payload is copied once an event, not once a window. GUI thread only.
class EventArguments {
 public:
  explicit EventArguments(std::shared_ptr<const std::string> text);
  ~EventArguments();
  EventArguments(const EventArguments&) = delete;
  EventArguments& operator=(const EventArguments&) = delete;
  std::string_view name() const { return name_; }
  std::size_t size() const { return size_; }  // of the whole text
  GVariant* get();  // a new reference
  // The whole text, until `get` has written it out (a parcel reads it in place).
  const std::shared_ptr<const std::string>& text() const { return text_; }

 private:
  std::string name_;
  std::size_t size_ = 0;
  std::shared_ptr<const std::string> text_;  // until written out
  GVariant* args_ = nullptr;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";  // an asset path, or an absolute address when `remote`
  Size inner{800, 600};            // logical pixels
  std::optional<Size> min_size, max_size;
  bool resizable = true;
  bool maximizable = true;
  bool decorations = false;
  bool transparent = true;
  bool visible = true;
  bool focus = true;
  bool center = true;
  bool skip_taskbar = false;
  bool file_drop = true;
  // Shows content from outside: its own content manager and no command channel.
  bool remote = false;
  // Media may start playing without a gesture in the page.
  bool autoplay = false;
  // The page sits in an overlay that child views can be laid over (child_view.hpp).
  bool overlay = false;
};

// Native effects a skin asks for (material, blur, corner radius, tint). Linux
// draws none: the window stays transparent and the page paints the look.
struct WindowEffects {
  std::vector<std::string> effects;
  std::string state;
  double radius = 0;
  std::optional<std::array<std::uint8_t, 4>> colour;  // r, g, b, a
  bool operator==(const WindowEffects&) const = default;
};

// The cached state of a window; physical pixels.
struct Geometry {
  Rect outer;
  double scale = 1.0;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
};

class Window {
 public:
  Window(App& app, WindowConfig config);
  ~Window();

  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }

  // Cached; any thread.
  Geometry geometry() const {
    std::lock_guard l(geometry_mutex_);
    return geometry_;
  }
  bool is_visible() const { return geometry().visible; }

  // Window requests; any thread (carried out on the GUI thread; waits for it).
  Status show();
  Status hide();
  Status set_focus();
  Status minimize();
  Status unminimize();
  Status toggle_maximize();
  Status set_position(int x, int y);           // outer top-left, physical pixels (X's 16 bits)
  // Outer size, physical pixels; at most the monitors'. Fails for a window built
  // without resizing.
  Status set_size(int width, int height);
  Status set_title(const std::string& title);  // cut to kTitleLimit
  Status set_fullscreen(bool fullscreen);
  // Sets or (nothing) clears the native effects; on Linux only remembered.
  Status set_effects(const std::optional<WindowEffects>& effects);
  std::optional<WindowEffects> effects() const {
    std::lock_guard l(geometry_mutex_);
    return effects_;
  }
  // Starts a move of the window by the pointer; `done` runs on the GUI thread when
  // the pointer's first button is released (the end of the drag). GUI thread.
  Status start_dragging(std::function<void(Status)> done);
  Status close();                              // as if the user closed it
  // Closes the window at once, without a close request to its page, and drops its
  // record so that the label can be built again. Any thread.
  Status destroy();
  Status navigate(const std::string& url);
  // Runs a script in the page's main world; fire and forget.
  Status eval(const std::string& script);

  // ---- GUI thread only ----
  void build();  // creates the widgets; throws std::runtime_error on failure
  void load();   // starts loading the configured page
  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void deliver(const std::string& event_and_payload);  // "name\npayload"
  // With `latest`, the payload replaces any earlier one of the same event that
  // still waits (App::Delivery::Latest); no copy of the text is made.
  void deliver(std::shared_ptr<const std::string> event_and_payload, bool latest);
  void deliver(std::shared_ptr<EventArguments> event, bool latest);
  // Sends a command's answer to this page in order with its events: at once, or
  // behind the events that still wait for the page (App::answer).
  void answer(std::function<void()> reply);
  // Hands the page's request `id` the answer whose value is `*text` from `offset`
  // on, the way events go (the text is held, never copied, until WebKit has written
  // it out once), instead of through the message's own reply, which copies a large
  // value several times. False when the page cannot take it now.
  bool send_answer(std::int64_t id, std::shared_ptr<const std::string> text, std::size_t offset);
  // A value this large reaches the page as a parcel: the page hears only its
  // address and fetches it from our scheme, which streams it from the text in
  // place. Everything for the page waits until the page has taken it.
  static constexpr std::size_t kParcelFrom = 128 * 1024;
  struct Parcel {
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0;
  };
  // The parcel of this page named `token`, handed over once (GUI thread).
  std::optional<Parcel> take_parcel(std::string_view token);
  bool channel_ready() const { return channel_ready_; }
  void set_channel_ready(bool ready) {
    channel_ready_ = ready;
    if (!ready) forget_deliveries();
  }
  // Under automation with QUELP_BENCH_PAINT_LOG set: at the view's next draw (the
  // frame that shows what the page has just rendered) appends "painted LABEL
  // <monotonic microseconds>" to that file. Otherwise nothing.
  void log_next_paint();
  void refresh_geometry();
  // Refreshes the cache from the desktop and reports a changed position or size as
  // move and resize events.
  void sync_geometry();
  void set_cached_visible(bool v);
  void set_cached_state(bool minimized, bool maximized, bool fullscreen);
  void set_cached_focus(bool focused);
  // Disconnects our handlers from the dying widgets and forgets them, so later
  // requests and events find no window instead of freed memory.
  void forget_widgets();
  App& app() const { return app_; }
  // The page has handled the "latest" event sent as `ticket`.
  void delivered(std::uint64_t ticket);
  // While set, a desktop close only sends "window:close-requested" to the page,
  // which answers with `close_default` unless one of its handlers prevents it.
  // Cleared when a page starts loading (the new page has no handlers yet).
  void set_intercept_close(bool on) { intercept_close_ = on; }
  bool intercepts_close() const { return intercept_close_; }
  // What a desktop close does without a page handler: the back end hears the close
  // request; a secondary window hides; `main` closes (the back end ends the program).
  void close_default();

  // State of a file drag over the view (GUI thread).
  struct DropState {
    bool inside = false;        // between the first motion and leave or drop
    bool have_paths = false;    // the paths of this drag were received
    bool dropping = false;      // a drop is waiting for the data
    bool leave_pending = false;
    int x = 0, y = 0;
    Json paths = Json::array();
  };
  DropState& drop_state() { return drop_; }
  // The resize edge under the pointer (a GdkWindowEdge), or -1 (GUI thread).
  int& hover_edge() { return hover_edge_; }
  // The outer rectangle the last configure event reported (GUI thread). Requests
  // update the cache at once; the move and resize events follow the desktop.
  Rect& reported() { return reported_; }
  // Mouse buttons the view saw go down and not yet up, as a bit per button (GUI thread).
  unsigned& pressed_buttons() { return pressed_; }
  // Tells the view that its pressed buttons are up. A release it cannot see (the
  // window manager held the pointer for a move, the window went away under the
  // pointer) would leave it taking the next press for a move. The release is made
  // up: it ends the page's press but never clicks, activates or pastes (see
  // `release_guard_script`). GUI thread.
  void release_buttons();
  // The last web address a click in the page (or one of its frames) asked to go to
  // outside our own pages, and where that navigation's redirects have led since
  // (GUI thread).
  struct ClickedAway {
    std::string clicked, reached;
  };
  ClickedAway& clicked_away() { return clicked_away_; }

 private:
  App& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool channel_ready_ = false;
  bool intercept_close_ = false;
  DropState drop_;
  int hover_edge_ = -1;
  Rect reported_;
  unsigned pressed_ = 0;
  ClickedAway clicked_away_;
  // Events waiting behind a "latest" one that the page has not handled yet, and
  // the answers that came after them.
  struct Outgoing {
    std::shared_ptr<EventArguments> event;
    bool latest;
    std::function<void()> answer;  // set for an answer (no event)
  };
  void send(const Outgoing& event);
  // Sends `kind` ("event" or "reply") with `head` (its name or the request's id) as
  // a parcel and holds what follows until the page is done with it.
  void send_parcel(const char* kind, const std::string& head, Parcel parcel);
  std::vector<std::pair<std::string, Parcel>> parcels_;  // the page has not fetched them yet
  bool holding_ = false;  // a parcel is in flight: nothing overtakes it
  void delivered_after_breather(std::uint64_t ticket);
  void forget_deliveries();
  // A page that took at least the first this long over a "latest" event rests as
  // long before the next, at most the second.
  static constexpr std::int64_t kBreatherFromUs = 10'000, kBreatherMaxUs = 100'000;
  std::deque<Outgoing> waiting_;
  // Ticket of the "latest" event the page is handling, or of the pause after it; 0 for none.
  std::uint64_t in_flight_ = 0;
  std::int64_t in_flight_since_ = 0;  // monotonic microseconds
  mutable std::mutex geometry_mutex_;
  Geometry geometry_;
  std::optional<WindowEffects> effects_;

 public:
  // ---- for the window manager ----
  // Minimum inner size in logical pixels (the maximum of the configuration is
  // kept). Any thread.
  Status set_min_size(int width, int height);
  // Shows the window and, off the GUI thread, waits (at most `limit`) until the
  // window manager has mapped it, so that the cached place is the one it was
  // mapped at and a later `set_position` is not undone by the map's late report.
  // On the GUI thread it only shows. Any thread.
  Status show_mapped(std::chrono::milliseconds limit);
};

}  // namespace quelp::shell
