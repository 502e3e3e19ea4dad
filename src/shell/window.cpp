#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <future>
#include <stdexcept>

#include "shell/internal.hpp"
#include "shell/scripts.hpp"

namespace quelp::shell {
namespace {

Window* self(gpointer p) { return static_cast<Window*>(p); }

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
  auto* w = self(p);
  auto before = w->geometry().outer;
  w->refresh_geometry();
  auto after = w->geometry().outer;
  if (after.x != before.x || after.y != before.y)
    w->app().window_event(*w, {WindowEventKind::Moved, after.x, after.y});
  if (after.width != before.width || after.height != before.height)
    w->app().window_event(*w, {WindowEventKind::Resized, 0, 0, after.width, after.height});
  return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer p) {
  auto* w = self(p);
  w->app().window_event(*w, {WindowEventKind::CloseRequested});
  if (w->label() == "main") return FALSE;  // the close goes ahead; the handler exits
  // Secondary windows live for the whole run: a close only hides them.
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto s = e->new_window_state;
  auto* w = self(p);
  self(p)->set_cached_state(s & GDK_WINDOW_STATE_ICONIFIED, s & GDK_WINDOW_STATE_MAXIMIZED,
                            s & GDK_WINDOW_STATE_FULLSCREEN);
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    WindowEvent ev{WindowEventKind::MinimizedChanged};
    ev.minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->app().window_event(*w, ev);
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = self(p);
  w->set_cached_focus(true);
  w->app().window_event(*w, {WindowEventKind::Focused, 0, 0, 0, 0, true});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  self(p)->set_cached_focus(false);
  return FALSE;
}

void on_show(GtkWidget*, gpointer p) { self(p)->set_cached_visible(true); }
void on_hide(GtkWidget*, gpointer p) { self(p)->set_cached_visible(false); }

void on_destroy(GtkWidget*, gpointer p) {
  auto* w = self(p);
  w->set_cached_visible(false);
  w->forget_widgets();  // later requests and events find no window instead of freed memory
  w->app().window_event(*w, {WindowEventKind::Destroyed});
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* w = self(p);
  if (event == WEBKIT_LOAD_STARTED) {
    w->set_channel_ready(false);
    w->app().page_load(*w, PageLoad::Started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->app().page_load(*w, PageLoad::Finished);
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  return internal::handle_message(*self(p), value, reply) ? TRUE : FALSE;
}

// Files dropped on the view reach the page as an event instead of navigating.
void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint, guint time,
                  gpointer p) {
  auto* w = self(p);
  Json paths = Json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  if (!paths.empty() && w->config().file_drop)
    w->app().emit_to(w->label(), "window:file-drop", {{"paths", paths}, {"x", x}, {"y", y}});
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  GdkAtom target = gtk_drag_dest_find_target(widget, ctx, nullptr);
  if (target == GDK_NONE) return FALSE;
  gtk_drag_get_data(widget, ctx, target, time);
  return TRUE;
}

}  // namespace

Window::Window(App& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

Window::~Window() = default;

void Window::build() {
  auto& in = app_.internal();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) throw std::runtime_error("gtk_window_new failed");
  auto* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.title.c_str());
  gtk_window_set_default_size(win, config_.inner.width, config_.inner.height);
  gtk_window_set_resizable(win, config_.resizable);
  gtk_window_set_decorated(win, config_.decorations);
  gtk_window_set_skip_taskbar_hint(win, config_.skip_taskbar);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_focus_on_map(win, config_.focus);
  gtk_widget_set_name(window_, config_.label.c_str());
  gtk_window_set_role(win, config_.label.c_str());
  if (config_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  GdkGeometry hints{};
  int mask = 0;
  if (config_.min_size) {
    hints.min_width = config_.min_size->width;
    hints.min_height = config_.min_size->height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config_.max_size) {
    hints.max_width = config_.max_size->width;
    hints.max_height = config_.max_size->height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, GdkWindowHints(mask));

  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  ucm_ = webkit_user_content_manager_new();
  if (!config_.remote) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kHandler, kWorld);
    g_signal_connect(ucm_, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(on_message), this);
    const char* allow[] = {"app://localhost/*", nullptr};
    auto isolated = isolated_script(in.key);
    auto page = page_script(in.key, config_.label, app_.automation());
    WebKitUserScript* s1 = webkit_user_script_new_for_world(
        isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kWorld, allow, nullptr);
    WebKitUserScript* s2 =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm_, s1);
    webkit_user_content_manager_add_script(ucm_, s2);
    webkit_user_script_unref(s1);
    webkit_user_script_unref(s2);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, app_.automation());
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, app_.automation());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", in.context, "user-content-manager",
                                       ucm_, "settings", settings, "is-controlled-by-automation",
                                       app_.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm_);  // the view holds it
  if (config_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  if (!config_.remote) {
    // Our views take file drops themselves instead of letting WebKit navigate to them.
    gtk_drag_dest_set(GTK_WIDGET(view_), GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(GTK_WIDGET(view_));
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_show), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_hide), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  if (!config_.maximizable) {
    // With GDK_FUNC_ALL the listed functions are the ones removed.
    if (GdkWindow* gw = gtk_widget_get_window(window_))
      gdk_window_set_functions(gw, GdkWMFunction(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  }
  refresh_geometry();
  if (config_.visible) {
    gtk_widget_show(window_);
    if (config_.focus) gtk_window_present(win);
  }
}

void Window::load() {
  if (!view_) return;
  std::string url = config_.url;
  if (!config_.remote) {
    if (!url.empty() && url.front() == '/') url.erase(0, 1);
    url = std::string(kAssetOrigin) + "/" + url;
  }
  webkit_web_view_load_uri(view_, url.c_str());
}

void Window::refresh_geometry() {
  if (!window_) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  double scale = gtk_widget_get_scale_factor(window_);
  Rect r;
  if (gw) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    r = {int(std::lround(frame.x * scale)), int(std::lround(frame.y * scale)),
         int(std::lround(frame.width * scale)), int(std::lround(frame.height * scale))};
  } else {
    int x, y, w, h;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    r = {int(x * scale), int(y * scale), int(w * scale), int(h * scale)};
  }
  std::lock_guard l(geometry_mutex_);
  geometry_.outer = r;
  geometry_.scale = scale;
}

void Window::set_cached_visible(bool v) {
  std::lock_guard l(geometry_mutex_);
  geometry_.visible = v;
}

void Window::set_cached_state(bool minimized, bool maximized, bool fullscreen) {
  std::lock_guard l(geometry_mutex_);
  geometry_.minimized = minimized;
  geometry_.maximized = maximized;
  geometry_.fullscreen = fullscreen;
}

void Window::set_cached_focus(bool focused) {
  std::lock_guard l(geometry_mutex_);
  geometry_.focused = focused;
}

void Window::deliver(const std::string& event_and_payload) {
  if (!view_ || !channel_ready_) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "d", "s", event_and_payload.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(
      view_, "document.dispatchEvent(new CustomEvent('quelp:event', { detail: d }));", -1, args, nullptr,
      "quelp://events", nullptr, nullptr, nullptr);
}

namespace {
template <class F>
Status on_window(Window& w, F&& f) {
  return w.app().on_gui([&]() -> Status {
    if (!w.gtk_window()) return fail("the window does not exist");
    f(GTK_WINDOW(w.gtk_window()));
    return {};
  });
}
}  // namespace

Status Window::show() {
  return on_window(*this, [](GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
  });
}

Status Window::hide() {
  return on_window(*this, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Status Window::set_focus() {
  return on_window(*this, [](GtkWindow* w) { gtk_window_present(w); });
}

Status Window::minimize() {
  return on_window(*this, [](GtkWindow* w) { gtk_window_iconify(w); });
}

Status Window::unminimize() {
  return on_window(*this, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

Status Window::toggle_maximize() {
  if (!config_.maximizable) return {};
  return on_window(*this, [this](GtkWindow* w) {
    if (geometry().maximized)
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  });
}

Status Window::set_position(int x, int y) {
  return on_window(*this, [this, x, y](GtkWindow* w) {
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_move(w, int(std::lround(x / scale)), int(std::lround(y / scale)));
    std::lock_guard l(geometry_mutex_);
    geometry_.outer.x = x;
    geometry_.outer.y = y;
  });
}

Status Window::set_size(int width, int height) {
  return on_window(*this, [this, width, height](GtkWindow* w) {
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_resize(w, std::max(1, int(std::lround(width / scale))), std::max(1, int(std::lround(height / scale))));
    std::lock_guard l(geometry_mutex_);
    geometry_.outer.width = width;
    geometry_.outer.height = height;
  });
}

Status Window::set_title(const std::string& title) {
  return on_window(*this, [&title](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
}

Status Window::start_dragging(std::function<void(Status)> done) {
  if (!window_) return fail("the window does not exist");
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window_));
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) {
    done({});  // the button is already up: nothing to drag
    return {};
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  // The window manager holds the pointer during the move, so the release never
  // reaches us as an event; the button state is still readable.
  struct Watch {
    GdkDevice* pointer;
    GdkWindow* root;
    std::function<void(Status)> done;
    gint64 deadline;
  };
  auto* watch = new Watch{pointer, root, std::move(done), g_get_monotonic_time() + 120 * G_USEC_PER_SEC};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        int px, py;
        GdkModifierType m{};
        gdk_window_get_device_position(w->root, w->pointer, &px, &py, &m);
        if ((m & GDK_BUTTON1_MASK) && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
        w->done({});
        return G_SOURCE_REMOVE;
      },
      watch, [](gpointer p) { delete static_cast<Watch*>(p); });
  return {};
}

Status Window::close() {
  return on_window(*this, [](GtkWindow* w) { gtk_window_close(w); });
}

Status Window::navigate(const std::string& url) {
  return app_.on_gui([&]() -> Status {
    if (!view_) return fail("the window does not exist");
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  });
}

Status Window::eval(const std::string& script) {
  auto s = std::make_shared<std::string>(script);
  app_.post([this, s] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, s->c_str(), gssize(s->size()), nullptr, "quelp://shell", nullptr,
                                          nullptr, nullptr);
  });
  return {};
}

// ---- for the window manager ----

Status Window::set_min_size(int width, int height) {
  return on_window(*this, [this, width, height](GtkWindow* w) {
    GdkGeometry hints{};
    int mask = GDK_HINT_MIN_SIZE;
    hints.min_width = std::max(1, width);
    hints.min_height = std::max(1, height);
    if (config_.max_size) {
      hints.max_width = config_.max_size->width;
      hints.max_height = config_.max_size->height;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(mask));
  });
}

namespace {
struct MapWait {
  Window* window;
  std::promise<void> mapped;
  bool done = false;
};

gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer p) {
  auto* wait = static_cast<MapWait*>(p);
  if (!wait->done) {
    wait->done = true;
    // The configure reports around the map may carry the frame's interim size.
    wait->window->refresh_geometry();
    wait->mapped.set_value();
  }
  // Disconnecting frees the wait's share (the closure's destroy notify).
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), p);
  return FALSE;
}
}  // namespace

Status Window::show_mapped(std::chrono::milliseconds limit) {
  if (app_.is_gui_thread()) return show();
  std::future<void> mapped;
  auto st = on_window(*this, [this, &mapped](GtkWindow* w) {
    GtkWidget* widget = GTK_WIDGET(w);
    if (!gtk_widget_get_visible(widget)) {
      auto* wait = new MapWait{this, {}, false};
      mapped = wait->mapped.get_future();
      g_signal_connect_data(widget, "map-event", G_CALLBACK(on_first_map), wait,
                            [](gpointer p, GClosure*) { delete static_cast<MapWait*>(p); }, GConnectFlags(0));
    }
    gtk_widget_show(widget);
  });
  if (st && mapped.valid()) (void)mapped.wait_for(limit);
  return st;
}

}  // namespace quelp::shell
