/*
 * Shows a video by steering the existing page view or, when there is none, by building the window
 * around a new one; if that fails, the address goes to the system browser. Page titles then come
 * in through on_title and leave as player states, while commands travel the other way as scripts
 * evaluated in the page. Both directions share the app's Watch state under its mutex: watch clears
 * its ended flag and sets current, and a load, cover or playlist command clears current. Window
 * events save the layout, snap the window after a move and pause the site on close.
 */
#include <cmath>
#include <filesystem>

#include "shell/child_view.hpp"
#include "shell/links.hpp"
#include "shell/window.hpp"
#include "skins/skins.hpp"
#include "state/dock.hpp"
#include "state/save.hpp"
#include "util/log.hpp"
#include "youtube/youtube.hpp"
#include "youtube_web/youtube_web.hpp"

namespace quelp::youtube_web {
namespace {

// The window's move bursts, and the place its last snap left it at: that snap's
// own move is not a move of the user's.
struct Moves {
  MoveDebounce debounce;
  // Guards `snapped`, which the debounce thread writes and the event handler reads and clears.
  std::mutex mutex;
  std::optional<std::pair<int, int>> snapped;
};
Moves& moves() {
  static Moves m;
  return m;
}

// The title is shown whatever the address, but a report behind the marker counts only while the
// view is on the site's domain. The title goes to our own window, the state to the whole program.
void on_title(shell::App& app, const std::string& title, const std::string& uri) {
  auto* watch = app.try_state<Watch>();
  if (!watch) return;
  const bool on_site = on_domain(host_of(uri), youtube::settings().site_domain);
  auto t = read_title(*watch, title, on_site);
  if (auto w = app.window(kWindow)) (void)w->set_title(t.display);
  app.emit_to(kWindow, "youtube-web:title", Json(t.display));
  if (t.state) app.emit("tube:state", to_json(*t.state));
}

// Answers whether the view may load the address. For Browser the answer is still false: the page
// stays where it is and the address opens outside.
bool on_navigate(const shell::Navigation& n) {
  switch (route(n.url, n.user_gesture, n.redirect, youtube::settings().navigation)) {
    case Route::Allow:
      return true;
    case Route::Browser:
      (void)shell::open_in_browser(n.url);
      return false;
    case Route::Refuse:
      return false;
  }
  return false;
}

}  // namespace

// The window starts hidden and stays so; watch shows it once it has been placed. If adding the
// page view fails, the window already exists and the caller has to destroy it.
Status build(shell::App& app, const std::string& url) {
  shell::WindowConfig c;
  c.label = kWindow;
  c.title = "YouTube";
  c.url = "index.html";
  c.inner = {360, 284};
  c.min_size = shell::Size{260, 222};
  c.resizable = true;
  c.maximizable = true;
  c.decorations = false;
  c.transparent = true;
  c.visible = false;
  c.focus = true;
  c.center = true;
  c.skip_taskbar = true;
  c.overlay = true;
  auto window = app.build_window(c);
  if (!window) return fail(window.error());

  const auto cfg = youtube::settings();
  shell::ChildViewConfig v;
  v.label = kPage;
  v.url = url;
  // The view leaves a 6 pixel frame at the left, right and bottom and 22 pixels for the title bar:
  // 360 - 2 * 6 = 348 wide and 284 - 22 - 6 = 256 high. A change of the inner size must be carried
  // over here.
  v.x = 6;
  v.y = 22;
  v.width = 348;
  v.height = 256;
  v.script = injected_script(cfg.site_domain);
  v.data_folder = (app.dirs().data / "webkit-youtube").string();
  // The certificate goes in together with the one host it is meant for, and neither is set when
  // none is configured.
  if (!cfg.site_certificate.empty()) {
    v.trusted_certificate = cfg.site_certificate;
    v.trusted_host = host_of(cfg.watch_host);
  }
  v.on_navigate = on_navigate;
  v.on_title = [&app](const std::string& title, const std::string& uri) { on_title(app, title, uri); };
  auto page = shell::add_child_view(**window, std::move(v));
  if (!page) return fail(page.error());

  state::place_youtube_web(app);
  skins::glass_window(app, **window);
  return {};
}

// Commands that arrive before both the window and its page exist are dropped, not queued.
void follow_commands(shell::App& app) {
  app.listen("tube:command", [&app](const Json& payload) {
    auto window = app.window(kWindow);
    auto page = shell::child_view(app, kPage);
    if (!window || !page) return;
    auto c = read_command(payload);
    if (!c) return;
    auto* watch = app.try_state<Watch>();
    // Something else takes over from this video. With current cleared, a later play or seek finds
    // the hidden window out of use and does not bring it back.
    if (c->kind == "load" || c->kind == "cover" || c->kind == "playlist") {
      if (watch) {
        std::lock_guard l(watch->mutex);
        watch->current = false;
      }
      (void)page->eval(kPauseScript);
      // The listener may run on the GUI thread, where waiting for it is fine too.
      app.post([window] { (void)window->hide(); });
      return;
    }
    auto script = script_for(*c);
    if (!script) return;
    if (!window->is_visible()) {
      // Hidden, the window only matters while its video is still the one the
      // program plays (the user closed it): a play or a seek brings it back.
      bool current = false;
      if (watch) {
        std::lock_guard l(watch->mutex);
        current = watch->current;
      }
      // Without a Watch state this stays false too, so a hidden window then ignores the command.
      if (!current) return;
      // A pause, stop or volume falls through and runs in the page while the window stays hidden.
      // For these two, showing and evaluating share one posted task, so the script runs after the
      // window is back.
      if (c->kind == "play" || c->kind == "seek") {
        app.post([&app, window, page, script = *script] {
          (void)window->show();
          state::keep_on_screen(app, {kWindow});
          (void)window->set_focus();
          (void)page->eval(script);
        });
        return;
      }
    }
    (void)page->eval(*script);
  });
}

void window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& e) {
  switch (e.kind) {
    case shell::WindowEventKind::Resized:
      state::save_soon(app);
      break;
    case shell::WindowEventKind::Moved: {
      auto& m = moves();
      {
        std::lock_guard l(m.mutex);
        // This is the echo of our own snap. It is used up at once: after a snap to (0, 40) the
        // first move event to (0, 40) is ignored, but a second one counts as the user's.
        if (m.snapped && m.snapped->first == e.x && m.snapped->second == e.y) {
          m.snapped.reset();
          break;
        }
        m.snapped.reset();
      }
      // Runs on the debounce thread once the moves have paused for the delay. The position is read
      // after stick, so it is the snapped one that the next move event is compared with.
      m.debounce.moved([&app] {
        state::stick(app, kWindow);
        if (auto w = app.window(kWindow)) {
          auto g = w->geometry().outer;
          std::lock_guard l(moves().mutex);
          moves().snapped = std::pair{g.x, g.y};
        }
        state::save_soon(app);
      });
      break;
    }
    case shell::WindowEventKind::CloseRequested:
      // The shell hides a secondary window after this; the site must stop too.
      if (auto page = shell::child_view(app, kPage)) (void)page->eval(kPauseScript);
      // A default state says not playing and not ended, so closing does not look like the end of
      // the video. Current is left as it is, which lets a play command reopen the window.
      app.emit("tube:state", to_json(State{}));
      break;
    default:
      break;
  }
}

Status watch(shell::App& app, const std::string& video) {
  // The id goes into the address unescaped, so this test is what keeps characters such as & or #
  // out of it. The unsigned char matters because isalnum is undefined for negative values.
  bool valid = video.size() == 11 && std::all_of(video.begin(), video.end(), [](unsigned char ch) {
                 return std::isalnum(ch) || ch == '-' || ch == '_';
               });
  if (!valid) return fail("nieprawidłowy identyfikator filmu YouTube");
  const auto cfg = youtube::settings();
  const std::string url = cfg.watch_host + "/watch?v=" + video;
  // Tested before any window is touched; a watch_host without a scheme, such as example.com, does
  // not parse as an absolute address and fails here.
  if (host_of(url).empty()) return fail("zły adres filmu: brak hosta");
  // Without this reset, a page whose last report was ended could hide the end of the new video
  // from the edge test in read_title.
  if (auto* w = app.try_state<Watch>()) {
    std::lock_guard l(w->mutex);
    w->ended = false;
  }
  auto window = app.window(kWindow);
  auto page = shell::child_view(app, kPage);
  if (window && page) {
    if (auto st = page->navigate(url); !st) return fail("nie mogę przejść do filmu: " + st.error());
  } else {
    if (auto st = build(app, url); !st) {
      QLOG_WARN(kTarget, "nie mogę otworzyć okna YouTube ({}) — otwieram przeglądarkę", st.error());
      // build can fail with the window already made, and a window without its page would be
      // useless to the next call. Once the browser opens, the answer is success, and current stays
      // unset by this call because our window plays nothing.
      if (auto half = app.window(kWindow)) (void)half->destroy();
      if (auto opened = shell::open_in_browser(url); !opened)
        return fail("nie mogę otworzyć filmu w przeglądarce: " + opened.error());
      return {};
    }
    window = app.window(kWindow);
  }
  if (window) {
    if (auto* w = app.try_state<Watch>()) {
      std::lock_guard l(w->mutex);
      w->current = true;
    }
    (void)window->show();
    state::keep_on_screen(app, {kWindow});
    (void)window->set_focus();
  }
  return {};
}

// No page view is not an error: there is simply nothing to place. The finite test must precede the
// rounding, since NaN passes through clamp and has no integer value.
Status hole(shell::App& app, double x, double y, double width, double height) {
  auto page = shell::child_view(app, kPage);
  if (!page) return {};
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height))
    return fail("nieprawidłowe położenie strony");
  // The upper limit keeps the result within int, and a side is at least 1. For example x = -4.2
  // becomes 0, a width of 347.6 becomes 348 and a height of 0.2 becomes 1.
  auto clampi = [](double v, double low) { return int(std::lround(std::clamp(v, low, 1e6))); };
  return page->set_bounds(clampi(x, 0), clampi(y, 0), clampi(width, 1), clampi(height, 1));
}

}  // namespace quelp::youtube_web
