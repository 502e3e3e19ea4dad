/*
 * Runs the program's GTK application and carries data between the back end and the WebKit pages.
 * `run` registers the application and enters the loop; its command-line signal calls `setup_gui`,
 * which prepares the web context, builds the main window, runs the setup hook and only then loads
 * pages. A page's request enters at `handle_message`, goes on through `dispatch_invoke` and comes
 * back through `answer` or `answer_text`. Events and answers share the `post` queue, which keeps
 * them in order. The window list, the listeners and the page settings each have their own mutex in
 * `Internal`.
 */
#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "quelp_shared/json.hpp"
#include "shell/assets.hpp"
#include "shell/internal.hpp"
#include "shell/later.hpp"
#include "shell/window.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::shell {
namespace {

constexpr const char* kTarget = "quelp_lib::shell";

std::filesystem::path app_dir(const char* base) { return std::filesystem::path(base) / kIdentifier; }

// The body is static, so the stream gets no free function. `sizeof body - 1` leaves out the
// closing NUL and gives the 9 bytes of the text.
void not_found(WebKitURISchemeRequest* request) {
  static const char body[] = "not found";
  GInputStream* s = g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, sizeof body - 1);
  webkit_uri_scheme_response_set_status(r, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(r, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(s);
}

// Answers `request` with `body` (whose reference it takes), never cached.
void finish_ok(WebKitURISchemeRequest* request, GBytes* body, const char* mime, bool any_origin) {
  GInputStream* s = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(r, 200, "OK");
  webkit_uri_scheme_response_set_content_type(r, mime);
  // The response takes ownership of `h` further down, which is why it is the one object here that
  // is not released.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime);
  if (any_origin) soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(s);
  g_bytes_unref(body);
}

// A parcel goes only to the view of the page it was made for, once, streamed from
// the text where it lies (WebKit reads the stream a piece at a time).
void serve_parcel(App& app, WebKitURISchemeRequest* request, std::string_view token) {
  // The parcel is looked up by the view that asks, so a token used from another window's view
  // finds nothing. With no view the answer is 404.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::optional<Window::Parcel> parcel;
  for (auto& w : app.windows())
    if (view && w->view() == view) parcel = w->take_parcel(token);
  if (!parcel) return not_found(request);
  // The bytes point into the shared string without copying it. This heap-held pointer keeps the
  // string alive until WebKit drops the last reference to the bytes, and the free function then
  // deletes it.
  auto* keep = new std::shared_ptr<const std::string>(std::move(parcel->text));
  GBytes* gb = g_bytes_new_with_free_func(
      (*keep)->data() + parcel->offset, (*keep)->size() - parcel->offset,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
  // Same origin only: no header lets another page read it.
  finish_ok(request, gb, "application/json", false);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer p) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // One origin only: app://localhost.
  if (!uri || !g_str_has_prefix(uri, "app://localhost/")) return not_found(request);
  const std::string_view where = path ? path : "/";
  if (where.starts_with(kParcelPath))
    return serve_parcel(*static_cast<App*>(p), request, where.substr(kParcelPath.size()));
  const Asset* asset = find_asset(where);
  std::optional<std::string> bytes;
  if (asset) bytes = asset_bytes(*asset);
  if (!bytes) return not_found(request);
  // Moved to the heap because WebKit may read the body after this function has returned; the free
  // function deletes it with the bytes.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gb = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  finish_ok(request, gb, std::string(asset->mime).c_str(), true);
}

// Hands the driver the view of the existing main window instead of building a new one, and null
// while there is no window labelled `main`.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer p) {
  auto* app = static_cast<App*>(p);
  if (auto main = app->window("main")) return main->view();
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quelp");
  // The same numbers as `kVersion` in the header, written out a second time; change both together.
  webkit_application_info_set_version(info, 0, 9, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), p);
}

// GLib calls this from the main loop and not inside the signal handler itself, so it may lock and
// allocate. The source stays installed, and a repeated signal does no harm because `exit` ignores
// calls once exiting has begun.
gboolean on_unix_signal(gpointer p) {
  static_cast<App*>(p)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// GApplication wants a plain function pointer. As a friend of `App`, this struct can supply one
// that still reaches `setup_gui` and `second_instance_`.
struct Callbacks {
  static int command_line(GApplication*, GApplicationCommandLine* cl, gpointer p) {
    auto* app = static_cast<App*>(p);
    // The signal fires in the first process for its own command line and for those sent on by
    // later processes. The local one starts the GUI, and `started` keeps that to a single time.
    if (!g_application_command_line_get_is_remote(cl)) {
      if (!app->internal_->started) {
        app->internal_->started = true;
        app->setup_gui(*app->internal_->main_config);
      }
      return app->internal_->exit_code;
    }
    // The strings are copied into `args` before the array is freed, since the hook takes ownership
    // of what it gets.
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cl);
    std::string dir = cwd ? cwd : "";
    if (!app->second_instance_) return 0;
    auto status = app->second_instance_(*app, std::move(args), std::move(dir));
    if (!status) {
      // Printed on the standard error of the second process, whose exit status is the value
      // returned here.
      g_application_command_line_printerr(cl, "%s\n", status.error().c_str());
      return 1;
    }
    return 0;
  }
};

// Works out the folders without creating them: with a config base of `/home/u/.config` the result
// is `/home/u/.config/dev.norvane.quelp`. The key is drawn once per `App`, and `handle_message`
// demands it in every request.
App::App(Options options) : options_(std::move(options)), internal_(std::make_unique<Internal>()) {
  dirs_.config = app_dir(g_get_user_config_dir());
  dirs_.data = app_dir(g_get_user_data_dir());
  dirs_.cache = app_dir(g_get_user_cache_dir());
  dirs_.log = dirs_.data / "logs";
  internal_->key = internal::random_key();
}

// Defined here because `Internal` is only declared in the header, and destroying the `unique_ptr`
// needs the complete type.
App::~App() = default;

void App::set_page_settings(const Json& settings) {
  // Serialised before the lock is taken, so the mutex is held only for the move.
  auto text = json::dump(settings);
  std::lock_guard lock(internal_->page_settings_mutex);
  internal_->page_settings = std::move(text);
}

bool App::is_gui_thread() const { return std::this_thread::get_id() == internal_->gui_thread; }

int App::run(const WindowConfig& main_window, std::function<void(App&, RunEvent)> run_event) {
  run_event_ = std::move(run_event);
  internal_->main_config = &main_window;
  // Set before `loop_started`, because from that moment `post` queues work and `on_gui` depends on
  // knowing which thread is the GUI thread.
  internal_->gui_thread = std::this_thread::get_id();
  internal_->loop_started = true;

  // Has to come before GTK opens the display; later it would have no effect on the backend chosen.
  gdk_set_allowed_backends("x11");
  auto flags = GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE);
  // An automated run stays separate, so it neither hands its command line to a running instance
  // nor receives one.
  if (options_.automation) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  GtkApplication* gapp = gtk_application_new(kIdentifier, flags);
  GError* err = nullptr;
  // Registered by hand, ahead of `g_application_run`, so that a failure can be caught here and a
  // fresh non-unique application used instead.
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &err)) {
    // No session bus: run alone rather than not at all.
    QLOG_WARN(kTarget, "nie mogę zarejestrować pojedynczej instancji: {}", err ? err->message : "?");
    g_clear_error(&err);
    g_object_unref(gapp);
    gapp = gtk_application_new(kIdentifier, GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE));
  }
  internal_->gapp = gapp;
  g_signal_connect(gapp, "command-line", G_CALLBACK(Callbacks::command_line), this);

  std::vector<char*> argv;
  // The pointers borrow from `options_.argv`, which must not change while the loop runs.
  for (auto& a : options_.argv) argv.push_back(const_cast<char*>(a.c_str()));
  int rc = g_application_run(G_APPLICATION(gapp), int(argv.size()), argv.data());
  // A code given to `exit` wins over GLib's own status. After a failed setup, for instance,
  // `exit(1)` is only queued when the command-line handler returns, so the handler's status cannot
  // carry the 1.
  if (internal_->exiting) rc = internal_->exit_code;
  return rc;
}

void App::setup_gui(const WindowConfig& main_window) {
  auto& in = *internal_;
  // Keeps the loop alive whatever windows exist; `g_application_quit` in `exit` ends it in spite
  // of the hold.
  g_application_hold(G_APPLICATION(in.gapp));
  g_unix_signal_add(SIGINT, on_unix_signal, this);
  g_unix_signal_add(SIGTERM, on_unix_signal, this);

  // Web data of the views stays under the program's own folders.
  auto web_data = (dirs_.data / "webkit").string();
  auto web_cache = (dirs_.cache / "webkit").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  in.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Registered before the first window is built, so the scheme is known by the time a page of ours
  // loads.
  webkit_web_context_register_uri_scheme(in.context, "app", on_app_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(in.context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");
  if (options_.automation) {
    // These variables are read in automated runs only. WebGL is turned off by exactly `1`; a value
    // such as `true` or `0` leaves it as it was.
    const char* no_webgl = std::getenv("QUELP_TEST_NO_WEBGL");
    if (no_webgl && std::strcmp(no_webgl, "1") == 0) in.webgl = false;
    if (const char* paint_log = std::getenv("QUELP_BENCH_PAINT_LOG")) in.paint_log = paint_log;
    webkit_web_context_set_automation_allowed(in.context, TRUE);
    g_signal_connect(in.context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // Already on the GUI thread, so this builds directly. The page does not load yet because
  // `setup_done` is still false.
  auto main = build_window(WindowConfig(main_window));
  if (!main) {
    QLOG_ERROR(kTarget, "nie mogę utworzyć głównego okna: {}", main.error());
    // `exit` only queues the end of the loop, so the return is needed to keep setup from going on
    // without a main window.
    exit(1);
    return;
  }
  if (setup_) {
    auto status = setup_(*this);
    if (!status) {
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
      QLOG_ERROR(kTarget, "Failed to setup app: {}", status.error());
      exit(1);
      return;
    }
  }
  // Set before the loop below: windows built during setup are loaded by that loop, later ones by
  // `build_window`. Both run on the GUI thread, so no window slips between the two.
  in.setup_done = true;
  for (auto& w : windows()) w->load();
}

// Returns a shared pointer, so the window object outlives the lock even if it is taken off the
// list right afterwards.
std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard l(internal_->windows_mutex);
  for (auto& w : internal_->windows)
    if (w->label() == label) return w;
  return nullptr;
}

// Returns a copy of the list, so callers walk it without the mutex and may open or close windows
// on the way.
std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard l(internal_->windows_mutex);
  return internal_->windows;
}

Result<std::shared_ptr<Window>> App::build_window(const WindowConfig& config) {
  // The label check and the insertion both happen inside one call on the GUI thread, so two
  // threads asking for the same label cannot both succeed.
  return on_gui([&]() -> Result<std::shared_ptr<Window>> {
    // The label names the window to the desktop too (its role).
    if (config.label.size() > kLabelLimit) return fail("the window label is too long");
    if (window(config.label)) return fail("a window with label `" + config.label + "` already exists");
    auto w = std::make_shared<Window>(*this, config);
    try {
      // A window joins the list only after this succeeds, so a failed build leaves nothing behind
      // and other threads never find a half-built one.
      w->build();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    {
      std::lock_guard l(internal_->windows_mutex);
      internal_->windows.push_back(w);
    }
    // Pages load only once setup is over; windows built during setup wait for it.
    if (internal_->setup_done) w->load();
    return w;
  });
}

// GDK gives geometry in application pixels, and multiplying by the scale factor makes them
// physical: 1920x1080 at scale 2 becomes 3840x2160. Without a display the list is empty.
std::vector<Monitor> App::monitors() {
  return on_gui([]() {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle g, w;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &w);
      double s = gdk_monitor_get_scale_factor(m);
      auto phys = [s](GdkRectangle r) {
        return Rect{int(r.x * s), int(r.y * s), int(r.width * s), int(r.height * s)};
      };
      out.push_back({phys(g), phys(w), s});
    }
    return out;
  });
}

void App::emit(std::string_view event, const Json& payload) {
  // Name, newline and payload in one string: event `state` with payload 5 gives `state\n5`, and
  // the listeners' view starts at 5 + 1 = 6. The pages' delivery is queued, while listeners run
  // right here on the emitting thread.
  auto text = std::make_shared<const std::string>(std::string(event) + "\n" + json::dump(payload));
  deliver_to_pages(text);
  call_listeners(event, std::string_view(*text).substr(event.size() + 1), &payload);
}

void App::emit_text(std::string_view event, std::string payload_json, Delivery delivery) {
  std::string text;
  text.reserve(event.size() + 1 + payload_json.size());
  text.append(event).append(1, '\n').append(payload_json);
  auto shared = std::make_shared<const std::string>(std::move(text));
  deliver_to_pages(shared, delivery);
  // No parsed payload is at hand, so `call_listeners` parses the text, and only if some listener
  // wants JSON.
  call_listeners(event, std::string_view(*shared).substr(event.size() + 1), nullptr);
}

void App::emit_framed(std::shared_ptr<const std::string> framed, Delivery delivery) {
  if (!framed) return;
  const std::string_view text(*framed);
  // The first newline ends the name. Later ones belong to the payload, so pretty-printed JSON
  // would still split correctly.
  const auto cut = text.find('\n');
  if (cut == std::string_view::npos) {
    QLOG_WARN(kTarget, "zdarzenie bez nazwy: {}", std::string(text.substr(0, 40)));
    return;
  }
  deliver_to_pages(framed, delivery);
  call_listeners(text.substr(0, cut), text.substr(cut + 1), nullptr);
}

void App::deliver_to_pages(std::shared_ptr<const std::string> text, Delivery delivery) {
  // The window list is read when the task runs: a window opened since the emit gets the event, a
  // closed one does not. All windows share one `EventArguments` object.
  post([this, text, delivery] {
    auto event = std::make_shared<EventArguments>(text);
    for (auto& w : windows()) w->deliver(event, delivery == Delivery::Latest);
  });
}

void App::call_listeners(std::string_view event, std::string_view text, const Json* payload) {
  std::vector<Internal::Listener> targets;
  {
    // Matching listeners are copied out and called without the lock, so a handler may itself call
    // `listen`, `unlisten` or `emit`.
    std::lock_guard l(internal_->listeners_mutex);
    for (auto& [id, entry] : internal_->listeners)
      if (entry.event == event) targets.push_back(entry);
  }
  // Lives outside the loop, so the text is parsed at most once and `payload` can go on pointing at
  // the result for the remaining listeners.
  std::optional<Json> parsed;
  for (auto& t : targets) {
    // Caught per listener, so one that throws does not keep the next from hearing the event.
    try {
      if (t.text) {
        t.text(text);
        continue;
      }
      if (!payload) {
        if (!parsed) {
          auto r = json::parse_strict(text);
          if (!r) {
            QLOG_WARN(kTarget, "zdarzenie {} ma uszkodzoną treść: {}", event, r.error());
            return;
          }
          parsed = std::move(*r);
        }
        payload = &*parsed;
      }
      t.json(*payload);
    } catch (const std::exception& e) {
      QLOG_WARN(kTarget, "słuchacz zdarzenia {} zawiódł: {}", event, e.what());
    }
  }
}

// Reaches one page and no back-end listener. Name and label are copied because the views may be
// gone when the task runs; if no window has the label by then, the event is dropped.
void App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  auto text = std::make_shared<std::string>(std::string(event) + "\n" + json::dump(payload));
  std::string target(label);
  post([this, text, target] {
    if (auto w = window(target)) w->deliver(*text);
  });
}

App::ListenerId App::listen(std::string event, std::function<void(const Json&)> handler) {
  std::lock_guard l(internal_->listeners_mutex);
  auto id = internal_->next_listener++;
  // Just one of the two handler slots is filled, and `call_listeners` chooses by whether the text
  // slot is set.
  internal_->listeners.emplace(id, Internal::Listener{std::move(event), std::move(handler), nullptr});
  return id;
}

App::ListenerId App::listen_text(std::string event, std::function<void(std::string_view)> handler) {
  std::lock_guard l(internal_->listeners_mutex);
  auto id = internal_->next_listener++;
  internal_->listeners.emplace(id, Internal::Listener{std::move(event), nullptr, std::move(handler)});
  return id;
}

// An emit on another thread may already have copied this listener and can still call it after the
// return, so whatever the handler captured must outlive such a call. An unknown id is ignored.
void App::unlisten(ListenerId id) {
  std::lock_guard l(internal_->listeners_mutex);
  internal_->listeners.erase(id);
}

void App::post(std::function<void()> fn) {
  if (!internal_->loop_started.load()) {
    // No event loop (tests of the back end without windows): run at once, one at a time,
    // the way the GUI thread would.
    std::lock_guard l(internal_->no_loop_mutex);
    try {
      fn();
    } catch (const std::exception& e) {
      QLOG_ERROR(kTarget, "zadanie wątku okien zawiodło: {}", e.what());
    }
    return;
  }
  // Always queued, so events keep the order they were emitted in whichever thread
  // emits them.
  run_later(nullptr, std::move(fn));
}

// Both callbacks are taken out of `call` at once, which is what makes a second answer stop at the
// null check.
void App::answer(Invoke& call, Result<Json> value) {
  auto reply = std::move(call.reply);
  call.reply = nullptr;
  call.reply_text = nullptr;
  if (!reply) return;
  // Queued like an event, also on the GUI thread, and behind the events that still
  // wait for the caller's page: a page hears everything in the order it was produced.
  auto v = std::make_shared<Result<Json>>(std::move(value));
  // The result sits behind a shared pointer because a `std::function` must be copyable, and it is
  // moved out when sent. If the window is gone the reply is called directly, so its resources are
  // still released.
  post([this, label = call.label, reply = std::move(reply), v] {
    auto send = [reply, v] { reply(std::move(*v)); };
    if (auto w = window(label))
      w->answer(std::move(send));
    else
      send();
  });
}

void App::answer_text(Invoke& call, std::shared_ptr<const std::string> text, std::size_t offset) {
  if (!call.reply_text) {
    // A caller without the pages' channel hears the value parsed.
    if (!text || offset > text->size()) return answer(call, fail(std::string("no answer text")));
    auto parsed = json::parse_strict(std::string_view(*text).substr(offset));
    if (!parsed) return answer(call, fail(parsed.error()));
    return answer(call, std::move(*parsed));
  }
  auto reply = std::move(call.reply_text);
  call.reply_text = nullptr;
  call.reply = nullptr;
  // With a page id the text is first offered to `send_answer`. If that takes it, the reply carries
  // an empty string as a sign to wait for the event; otherwise the reply carries the text itself.
  post([this, label = call.label, reply = std::move(reply), text = std::move(text), offset, id = call.page_id] {
    auto w = window(label);
    auto send = [w, reply, text, offset, id] {
      // The message's reply then only says the answer went the other way.
      if (w && id && w->send_answer(*id, text, offset))
        reply(std::string_view());
      else
        reply(std::string_view(*text).substr(offset));
    };
    if (w)
      w->answer(std::move(send));
    else
      send();
  });
}

void App::exit(int code) {
  post([this, code] {
    auto& in = *internal_;
    // Only the first request counts: after `exit(1)`, a later `exit(0)` changes neither the code
    // nor calls the handler again.
    if (in.exiting) return;
    in.exiting = true;
    in.exit_code = code;
    if (run_event_) run_event_(*this, RunEvent::ExitRequested);
    g_application_quit(G_APPLICATION(in.gapp));
  });
}

// The handler gets the call by reference. Returning false must leave `reply` in place, since the
// not-found answer goes out through it.
void App::dispatch_invoke(Invoke call) {
  if (invoke_ && invoke_(call)) return;
  answer(call, fail(internal::command_not_found(call.command)));
}

// Four kinds are forwarded to the window's own page, for example a resize as
// `{"width":800,"height":600}`; the remaining kinds reach only the hook. The page's event is
// merely queued, so the hook runs before the page hears of it.
void App::window_event(Window& w, const WindowEvent& e) {
  if (e.kind == WindowEventKind::Moved)
    emit_to(w.label(), "window:moved", {{"x", e.x}, {"y", e.y}});
  else if (e.kind == WindowEventKind::Resized)
    emit_to(w.label(), "window:resized", {{"width", e.width}, {"height", e.height}});
  else if (e.kind == WindowEventKind::Focused)
    emit_to(w.label(), "window:focus", Json(e.focused));
  else if (e.kind == WindowEventKind::MinimizedChanged)
    emit_to(w.label(), "window:minimized", Json(e.minimized));
  if (!window_event_) return;
  try {
    window_event_(w, e);
  } catch (const std::exception& ex) {
    QLOG_ERROR(kTarget, "obsługa zdarzenia okna {} zawiodła: {}", w.label(), ex.what());
  }
}

void App::page_load(Window& w, PageLoad p) {
  if (page_load_) page_load_(w, p);
}

namespace internal {

// Takes the window off the list, so lookups by label no longer find it, but puts off dropping the
// list's reference to a later turn of the main loop. A caller on the GUI thread can therefore
// still use `w` until it returns there. A window not on the list is ignored.
void forget_window(App& app, Window* w) {
  std::shared_ptr<Window> keep;
  {
    auto& in = app.internal();
    std::lock_guard l(in.windows_mutex);
    for (auto it = in.windows.begin(); it != in.windows.end(); ++it)
      if (it->get() == w) {
        keep = *it;
        in.windows.erase(it);
        break;
      }
  }
  // Not through `post`: on the GUI thread that would run (and free it) at once.
  if (keep)
    g_idle_add_full(
        G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
        new std::shared_ptr<Window>(std::move(keep)), [](gpointer p) { delete static_cast<std::shared_ptr<Window>*>(p); });
}

std::string shown_command(std::string_view name) { return names::shown_path(name); }

std::string command_not_found(std::string_view name) { return "Command " + shown_command(name) + " not found"; }

std::string random_key() {
  // Must precede the random call; a negative result means the library is unusable, and the program
  // stops rather than run with a poor key.
  if (sodium_init() < 0) std::abort();
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  // Two digits per byte and a closing NUL: 24 bytes make 48 characters in a buffer of 49.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

namespace {

// Sends one JSON string to the bridge, such as `{"ok":true,"value":5}` or
// `{"ok":false,"error":"..."}`. JSON escapes control characters, so no NUL inside a value can cut
// the C string short.
void send_reply(JSCContext* ctx, WebKitScriptMessageReply* reply, const Result<Json>& r) {
  // Escaped to ASCII, and the value written straight into the envelope (no copy of it).
  std::string text = r ? "{\"ok\":true,\"value\":" + json::dump_ascii(*r) + "}"
                       : json::dump_ascii(Json{{"ok", false}, {"error", r.error()}});
  JSCValue* v = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

}  // namespace

// Returns false for messages that are not accepted as the bridge's own, and true once a message
// has been taken, including malformed ones that get an error reply.
bool handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) return false;
  // Only our own pages, in the top frame, with this run's key.
  if (!w.view()) return false;
  const char* uri = webkit_web_view_get_uri(w.view());
  if (!uri || !g_str_has_prefix(uri, "app://localhost/")) return false;
  gchar* raw = jsc_value_to_string(value);
  auto parsed = json::parse_strict(raw ? raw : "");
  g_free(raw);
  // The channel lives in a world of its own that only our bridge script reaches, and
  // the bridge sends only requests with the key: a request that does not read as
  // strict JSON (a lone surrogate, nesting too deep) is ours, and hears why.
  if (!parsed) {
    send_reply(jsc_value_get_context(value), reply, fail("invalid request: " + parsed.error()));
    return true;
  }
  if (!parsed->is_object()) return false;
  auto& msg = *parsed;
  auto key = msg.find("key");
  auto cmd = msg.find("cmd");
  if (key == msg.end() || !key->is_string()) return false;
  auto& app = w.app();
  const auto& expected = app.internal().key;
  const auto& given = key->get_ref<const std::string&>();
  // `sodium_memcmp` reads the same number of bytes from both sides, so the lengths must be
  // compared first. Its running time does not depend on where the contents differ.
  if (given.size() != expected.size() || sodium_memcmp(given.data(), expected.data(), given.size()) != 0)
    return false;
  // The bridge's handshake: from now on the page hears events.
  if (auto hello = msg.find("hello"); cmd == msg.end() && hello != msg.end() && *hello == true) {
    // Reached only by a message with the key, no `cmd` and `hello` equal to true; if `cmd` is
    // present, the message is treated as a command. The reply's value is null.
    w.set_channel_ready(true);
    send_reply(jsc_value_get_context(value), reply, Json());
    return true;
  }
  if (cmd == msg.end() || !cmd->is_string()) {
    send_reply(jsc_value_get_context(value), reply, fail("invalid request: the command name is not a string"));
    return true;
  }

  JSCContext* ctx = jsc_value_get_context(value);
  // The answer may be sent long after this callback returns, so the context and the reply each
  // need a reference of their own; `Channel` gives both back.
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  Invoke call;
  call.command = cmd->get<std::string>();
  auto args = msg.find("args");
  // Missing arguments, or ones that are not an object, become an empty object, so handlers can
  // count on an object.
  call.args = (args != msg.end() && args->is_object()) ? *args : Json::object();
  call.label = w.label();
  if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) call.page_id = id->get<std::int64_t>();
  // One answer goes out, by either way; the last of the two to go lets go of the reply.
  struct Channel {
    JSCContext* ctx;
    WebKitScriptMessageReply* reply;
    Channel(JSCContext* c, WebKitScriptMessageReply* r) : ctx(c), reply(r) {}
    // A copy would release the same two references a second time.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    }
  };
  // Shared by both callbacks below, so it lives until the last copy of either is gone.
  auto channel = std::make_shared<Channel>(ctx, reply);
  call.reply = [channel](Result<Json> r) { send_reply(channel->ctx, channel->reply, r); };
  call.reply_text = [channel](std::string_view value) {
    // An empty value: the answer went as an event, and the bridge waits for that.
    std::string text;
    if (!value.empty()) {
      // The envelope adds 19 characters in front and 1 behind, so 24 spare bytes avoid a second
      // allocation. A value of `[1]` becomes `{"ok":true,"value":[1]}`.
      text.reserve(value.size() + 24);
      text.append("{\"ok\":true,\"value\":").append(value).append(1, '}');
    }
    JSCValue* v = jsc_value_new_string(channel->ctx, text.c_str());
    webkit_script_message_reply_return_value(channel->reply, v);
    g_object_unref(v);
  };
  // Taken now because `call` is moved away below, while the error messages still need the name.
  const std::string name = shown_command(call.command);
  try {
    // The shell's own commands come first, so a program command of the same name would not be
    // reached.
    if (shell_command(app, w, call)) return true;
    app.dispatch_invoke(std::move(call));
  } catch (const std::exception& e) {
    // Nothing may cross back into WebKit's callback; the caller hears what failed.
    QLOG_ERROR(kTarget, "polecenie {} zawiodło: {}", name, e.what());
    if (call.reply) app.answer(call, fail("command " + name + " failed: " + e.what()));
  } catch (...) {
    QLOG_ERROR(kTarget, "polecenie {} zawiodło", name);
    if (call.reply) app.answer(call, fail("command " + name + " failed"));
  }
  return true;
}

}  // namespace internal
}  // namespace quelp::shell
