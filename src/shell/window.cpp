#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "quelp_shared/json.hpp"
#include "shell/internal.hpp"
#include "shell/links.hpp"
#include "shell/scripts.hpp"
#include "util/file_names.hpp"
#include "util/log.hpp"

namespace quelp::shell {
namespace {

Window* self(gpointer p) { return static_cast<Window*>(p); }

// The largest size worth asking for, in logical pixels: all the monitors together.
// A window larger than every screen shows nothing more, while the buffers of its
// page and of the X server grow with its area, to gigabytes at 16000 x 16000 (and
// GDK cannot make one past 32767 at all).
Size largest_size(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  GdkRectangle all{0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    if (i == 0)
      all = g;
    else
      gdk_rectangle_union(&all, &g, &all);
  }
  if (all.width <= 0 || all.height <= 0) return {kExtentLimit, kExtentLimit};
  return {std::min(all.width, kExtentLimit), std::min(all.height, kExtentLimit)};
}

// A size in logical pixels, from 1 up to the largest worth asking for.
Size bounded_size(GtkWidget* widget, long width, long height) {
  const Size most = largest_size(widget);
  return {int(std::clamp(width, 1L, long(most.width))), int(std::clamp(height, 1L, long(most.height)))};
}

// X carries window positions as 16-bit numbers: anything further would wrap round
// to the other side of the screen.
int position_coordinate(int physical, double scale) {
  return int(std::clamp(std::lround(physical / scale), -32768L, 32767L));
}

// No exception may leave a GTK callback: false when `f` failed (logged).
template <class F>
bool guarded(const char* what, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    QLOG_ERROR("quelp_lib::shell", "obsługa zdarzenia okna {} zawiodła: {}", what, e.what());
  } catch (...) {
    QLOG_ERROR("quelp_lib::shell", "obsługa zdarzenia okna {} zawiodła", what);
  }
  return false;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
  auto* w = self(p);
  guarded("configure-event", [&] { w->sync_geometry(); });
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* w = self(p);
  guarded("delete-event", [&] {
    // A page that handles close requests decides; it answers with close_default.
    if (w->intercepts_close())
      w->app().emit_to(w->label(), "window:close-requested", Json());
    else
      w->close_default();
  });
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
  auto* w = self(p);
  w->set_cached_focus(false);
  w->app().window_event(*w, {WindowEventKind::Focused, 0, 0, 0, 0, false});
  return FALSE;
}

void visibility_changed(gpointer p, bool visible) {
  auto* w = self(p);
  w->set_cached_visible(visible);
  WindowEvent ev{WindowEventKind::VisibilityChanged};
  ev.visible = visible;
  guarded(visible ? "show" : "hide", [&] { w->app().window_event(*w, ev); });
}

void on_show(GtkWidget*, gpointer p) { visibility_changed(p, true); }

gboolean on_logged_draw(GtkWidget* view, cairo_t*, gpointer p) {
  auto* w = self(p);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_logged_draw), p);
  if (FILE* f = std::fopen(w->app().internal().paint_log.c_str(), "a")) {
    std::fprintf(f, "painted %s %lld\n", w->label().c_str(), static_cast<long long>(g_get_monotonic_time()));
    std::fclose(f);
  }
  return FALSE;
}
void on_hide(GtkWidget*, gpointer p) { visibility_changed(p, false); }

void on_destroy(GtkWidget*, gpointer p) {
  auto* w = self(p);
  guarded("destroy", [&] {
    w->set_cached_visible(false);
    w->forget_widgets();
    w->app().window_event(*w, {WindowEventKind::Destroyed});
    internal::forget_window(w->app(), w);
  });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* w = self(p);
  guarded("load-changed", [&] {
    if (event == WEBKIT_LOAD_STARTED) {
      w->app().page_load(*w, PageLoad::Started);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // Only now is the page gone: a load refused before this keeps it.
      w->set_channel_ready(false);
      w->set_intercept_close(false);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      w->app().page_load(*w, PageLoad::Finished);
    }
  });
}

// Our pages never get a window of WebKit's making, and our windows never leave our
// pages. Which frame a navigation is for is known only from its response, so a web
// address is left to that: for the whole window it is refused there, and when the
// user clicked it the desktop's browser gets the address that was clicked, wherever
// its redirects led. Any other address is refused at once in every frame: about:,
// data:, blob: and javascript: ones never get a response, so a frame's script could
// take the whole window there, and files or other schemes are nothing our pages
// or their frames go to. A link for a new window, from the page or from any frame
// in it (the screen's player), goes to the browser when the user clicked it and
// nowhere when a script asked. Frames go to web addresses as they like.
gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
  auto* w = self(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
    if (w->config().remote || !webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
    WebKitURIRequest* q = webkit_response_policy_decision_get_request(r);
    const std::string uri = q && webkit_uri_request_get_uri(q) ? webkit_uri_request_get_uri(q) : "";
    if (is_own_address(uri)) return FALSE;
    webkit_policy_decision_ignore(d);
    const auto away = std::exchange(w->clicked_away(), {});
    if (!uri.empty() && uri == away.reached) (void)open_in_browser(away.clicked);
    return TRUE;
  }
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  WebKitURIRequest* r = a ? webkit_navigation_action_get_request(a) : nullptr;
  const std::string uri = r && webkit_uri_request_get_uri(r) ? webkit_uri_request_get_uri(r) : "";
  const bool redirect = a && webkit_navigation_action_is_redirect(a);
  const bool clicked = a && webkit_navigation_action_is_user_gesture(a) && !redirect;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (w->config().remote || is_own_address(uri)) return FALSE;
    if (!is_web_address(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    // Left to the response, which tells whether it is for the whole window.
    auto& away = w->clicked_away();
    if (!redirect)
      away = clicked ? Window::ClickedAway{uri, uri} : Window::ClickedAway{};
    else if (!away.clicked.empty())
      away.reached = uri;
    return FALSE;
  }
  webkit_policy_decision_ignore(d);
  if (clicked && is_web_address(uri)) (void)open_in_browser(uri);
  return TRUE;
}

// A load refused above, or one that failed on its way elsewhere, leaves our page
// as it was instead of an error page in its place.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer p) {
  return !self(p)->config().remote && uri && !is_own_address(uri);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  return internal::handle_message(*self(p), value, reply) ? TRUE : FALSE;
}

// ---- file drops ----
// Drags that carry a URI list are ours: the page hears enter, over, drop and leave
// with the local paths, and WebKit never sees them, so it never navigates to a
// dropped file. Other drags find no target of ours and are refused.

// The local paths of a drop. A name that is no UTF-8 text cannot be given to the
// page (its text would name another file): it goes to `not_text` instead.
Json local_paths(GtkSelectionData* data, std::vector<std::string>& not_text) {
  Json paths = Json::array();
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(*u, &host, nullptr);
    // file://otherhost/... names a file of another machine.
    bool local = file && (!host || g_ascii_strcasecmp(host, "localhost") == 0 ||
                          g_ascii_strcasecmp(host, g_get_host_name()) == 0);
    if (local && names::valid_utf8(file))
      paths.push_back(file);
    else if (local)
      not_text.emplace_back(file);
    g_free(file);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

void emit_drop(Window& w, const char* kind, const Json& paths, int x, int y) {
  w.app().emit_to(w.label(), "window:file-drop", {{"kind", kind}, {"paths", paths}, {"x", x}, {"y", y}});
}

GdkAtom uri_target(GtkWidget* widget, GdkDragContext* ctx) { return gtk_drag_dest_find_target(widget, ctx, nullptr); }

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
  auto* w = self(p);
  GdkAtom target = uri_target(widget, ctx);
  if (target == GDK_NONE) {
    gdk_drag_status(ctx, GdkDragAction(0), time);
    return TRUE;
  }
  if (!w->config().file_drop) {
    gdk_drag_status(ctx, GdkDragAction(0), time);
    return TRUE;
  }
  GdkDragAction action = (gdk_drag_context_get_actions(ctx) & GDK_ACTION_COPY)
                             ? GDK_ACTION_COPY
                             : gdk_drag_context_get_suggested_action(ctx);
  gdk_drag_status(ctx, action, time);
  auto& d = w->drop_state();
  d.leave_pending = false;
  bool moved = d.x != x || d.y != y;
  d.x = x;
  d.y = y;
  if (!d.inside) {
    // "enter" goes out once the paths are known.
    d = Window::DropState{};
    d.inside = true;
    d.x = x;
    d.y = y;
    gtk_drag_get_data(widget, ctx, target, time);
  } else if (d.have_paths && moved) {
    guarded("drag-motion", [&] { emit_drop(*w, "over", d.paths, x, y); });
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer p) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
  auto* w = self(p);
  auto& d = w->drop_state();
  if (!d.inside) return;
  // GTK sends a leave just before every drop: the leave counts only when no drop
  // follows in the same turn of the loop.
  d.leave_pending = true;
  struct Later {
    App* app;
    std::string label;
    Window* w;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* l = static_cast<Later*>(p);
        auto win = l->app->window(l->label);
        if (!win || win.get() != l->w) return G_SOURCE_REMOVE;
        auto& st = win->drop_state();
        if (!st.leave_pending) return G_SOURCE_REMOVE;
        st = Window::DropState{};
        guarded("drag-leave", [&] { emit_drop(*win, "leave", Json::array(), 0, 0); });
        return G_SOURCE_REMOVE;
      },
      new Later{&w->app(), w->label(), w}, [](gpointer p) { delete static_cast<Later*>(p); });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
  auto* w = self(p);
  GdkAtom target = uri_target(widget, ctx);
  if (target == GDK_NONE || !w->config().file_drop) {
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }
  auto& d = w->drop_state();
  d.leave_pending = false;
  d.inside = true;
  d.dropping = true;
  d.x = x;
  d.y = y;
  gtk_drag_get_data(widget, ctx, target, time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer p) {
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* w = self(p);
  auto& d = w->drop_state();
  guarded("drag-data-received", [&] {
    std::vector<std::string> not_text;
    Json paths = local_paths(data, not_text);
    if (d.dropping) {
      gtk_drag_finish(ctx, TRUE, FALSE, time);
      int x = d.x, y = d.y;
      d = Window::DropState{};
      emit_drop(*w, "drop", paths, x, y);
      if (!not_text.empty()) {
        WindowEvent ev{WindowEventKind::DroppedNotText};
        ev.not_text = std::move(not_text);
        w->app().window_event(*w, ev);
      }
    } else if (d.inside && !d.have_paths) {
      d.paths = paths;
      d.have_paths = true;
      emit_drop(*w, "enter", d.paths, d.x, d.y);
    }
  });
}

// ---- the resize band ----
// Frameless windows have no border to grab, so a few pixels along the edges of a
// resizable window start the desktop's resize instead of reaching the page.
constexpr int kBand = 5;     // logical pixels
constexpr int kCorner = 14;  // a corner covers this much of both edges

int edge_at(Window& w, GtkWidget* widget, double x, double y) {
  if (!w.config().resizable || !w.gtk_window()) return -1;
  auto g = w.geometry();
  if (g.maximized || g.fullscreen) return -1;
  int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  bool left = x < kBand, right = x >= width - kBand, top = y < kBand, bottom = y >= height - kBand;
  bool near_left = x < kCorner, near_right = x >= width - kCorner;
  bool near_top = y < kCorner, near_bottom = y >= height - kCorner;
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return -1;
}

const char* cursor_name(int edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

gboolean on_view_motion(GtkWidget* widget, GdkEventMotion* e, gpointer p) {
  auto* w = self(p);
  int edge = edge_at(*w, widget, e->x, e->y);
  int& shown = w->hover_edge();
  if (edge == shown) return edge >= 0;
  shown = edge;
  if (GdkWindow* gw = gtk_widget_get_window(widget)) {
    GdkCursor* c = edge >= 0 ? gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(edge)) : nullptr;
    gdk_window_set_cursor(gw, c);
    if (c) g_object_unref(c);
  }
  return edge >= 0;  // in the band the page does not see the pointer
}

gboolean on_view_press(GtkWidget* widget, GdkEventButton* e, gpointer p) {
  auto* w = self(p);
  if (e->type != GDK_BUTTON_PRESS || e->button != 1) return FALSE;
  int edge = edge_at(*w, widget, e->x, e->y);
  if (edge < 0) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(w->gtk_window()), GdkWindowEdge(edge), int(e->button), int(e->x_root),
                               int(e->y_root), e->time);
  return TRUE;
}

// The view's own record of its buttons. A press of a button it still takes for
// held means the release went past it: it hears that release first.
gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer p) {
  auto* w = self(p);
  if (e->type != GDK_BUTTON_PRESS || e->button < 1 || e->button > 31) return FALSE;
  const unsigned bit = 1u << e->button;
  if (w->pressed_buttons() & bit) guarded("button-press", [&] { w->release_buttons(); });
  w->pressed_buttons() |= bit;
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* e, gpointer p) {
  if (e->button >= 1 && e->button <= 31) self(p)->pressed_buttons() &= ~(1u << e->button);
  return FALSE;
}

}  // namespace

std::string bounded_title(std::string_view title) {
  if (title.size() <= kTitleLimit) return std::string(title);
  std::size_t cut = kTitleLimit;
  while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
  return std::string(title.substr(0, cut));
}

Window::Window(App& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

Window::~Window() = default;

void Window::build() {
  auto& in = app_.internal();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) throw std::runtime_error("gtk_window_new failed");
  auto* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, bounded_title(config_.title).c_str());
  const Size inner = bounded_size(window_, config_.inner.width, config_.inner.height);
  gtk_window_set_default_size(win, inner.width, inner.height);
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
    const Size least = bounded_size(window_, config_.min_size->width, config_.min_size->height);
    hints.min_width = least.width;
    hints.min_height = least.height;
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
  {
    WebKitUserScript* guard =
        webkit_user_script_new_for_world(release_guard_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, guard);
    webkit_user_script_unref(guard);
  }
  if (!config_.remote) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kHandler, kWorld);
    g_signal_connect(ucm_, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(on_message), this);
    const char* allow[] = {"app://localhost/*", nullptr};
    auto isolated = isolated_script(in.key);
    std::string page_settings;
    {
      std::lock_guard lock(in.page_settings_mutex);
      page_settings = in.page_settings;
    }
    auto page = page_script(in.key, config_.label, app_.automation(), page_settings);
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
  webkit_settings_set_hardware_acceleration_policy(settings, app_.gpu_compositing()
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!in.webgl) webkit_settings_set_enable_webgl(settings, FALSE);

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", config_.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", in.context, "user-content-manager",
                                       ucm_, "settings", settings, "website-policies", policies,
                                       "is-controlled-by-automation", app_.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(ucm_);  // the view holds it
  if (config_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (config_.overlay) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show(overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  if (!config_.remote) {
    // Our views take file drops themselves instead of letting WebKit navigate to them.
    gtk_drag_dest_set(GTK_WIDGET(view_), GtkDestDefaults(0), nullptr, 0,
                      GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    gtk_drag_dest_add_uri_targets(GTK_WIDGET(view_));
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }
  if (config_.resizable) {
    gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_view_motion), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_press), this);
  }

  // After the resize band's handler, which keeps its presses from the page.
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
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
  reported_ = geometry().outer;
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

void Window::log_next_paint() {
  if (!view_ || app_.internal().paint_log.empty()) return;
  g_signal_handlers_disconnect_by_func(view_, reinterpret_cast<gpointer>(on_logged_draw), this);
  g_signal_connect_after(view_, "draw", G_CALLBACK(on_logged_draw), this);
}

void Window::forget_widgets() {
  // The content manager may outlive the view and still deliver a message.
  if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  ucm_ = nullptr;
  window_ = nullptr;
  view_ = nullptr;
  channel_ready_ = false;
  forget_deliveries();
}

void Window::sync_geometry() {
  if (!window_) return;
  auto before = reported_;
  refresh_geometry();
  auto after = geometry().outer;
  reported_ = after;
  if (after.x != before.x || after.y != before.y) app_.window_event(*this, {WindowEventKind::Moved, after.x, after.y});
  if (window_ && (after.width != before.width || after.height != before.height))
    app_.window_event(*this, {WindowEventKind::Resized, 0, 0, after.width, after.height});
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

void Window::release_buttons() {
  if (!view_ || !pressed_) return;
  GtkWidget* widget = GTK_WIDGET(view_);
  GdkWindow* gw = gtk_widget_get_window(widget);
  // A view that is not shown hears nothing: its next press sends the release then.
  if (!gw || !gdk_window_is_viewable(gw)) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(gw, pointer, &x, &y, &mask);
  for (guint button = 1; button <= 31 && pressed_; ++button) {
    const unsigned bit = 1u << button;
    if (!(pressed_ & bit)) continue;
    GdkEvent* e = gdk_event_new(GDK_BUTTON_RELEASE);
    e->button.window = GDK_WINDOW(g_object_ref(gw));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    // The place keeps the page's view of the pointer; the screen position marks
    // the release as made up, which the release guard keeps from clicking.
    e->button.x_root = kMadeUpScreenPosition;
    e->button.y_root = kMadeUpScreenPosition;
    e->button.button = button;
    e->button.state = button <= 5 ? guint(GDK_BUTTON1_MASK << (button - 1)) : 0;
    gdk_event_set_device(e, pointer);
    gtk_widget_event(widget, e);  // our release handler clears the bit
    gdk_event_free(e);
    pressed_ &= ~bit;
  }
}

namespace {

// Tickets are unique over all windows, so a late answer of a page that is gone
// never matches a newer page of the same label.
std::uint64_t next_ticket() {
  static std::uint64_t last = 0;
  return ++last;  // GUI thread only
}

struct Delivered {
  App* app;
  std::string label;
  std::uint64_t ticket;
};

void on_delivered(GObject* source, GAsyncResult* result, gpointer p) {
  std::unique_ptr<Delivered> d(static_cast<Delivered*>(p));
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(v);
  g_clear_error(&error);
  if (auto w = d->app->window(d->label)) w->delivered(d->ticket);
}

struct ParcelDelivered {
  Delivered delivered;
  std::string token;
};

void on_parcel_delivered(GObject* source, GAsyncResult* result, gpointer p) {
  std::unique_ptr<ParcelDelivered> d(static_cast<ParcelDelivered*>(p));
  if (auto w = d->delivered.app->window(d->delivered.label)) w->take_parcel(d->token);
  on_delivered(source, result, new Delivered(std::move(d->delivered)));
}

}  // namespace

void Window::deliver(const std::string& event_and_payload) {
  deliver(std::make_shared<const std::string>(event_and_payload), false);
}

void Window::deliver(std::shared_ptr<const std::string> text, bool latest) {
  if (!view_ || !channel_ready_ || !text) return;
  deliver(std::make_shared<EventArguments>(std::move(text)), latest);
}

void Window::deliver(std::shared_ptr<EventArguments> event, bool latest) {
  if (!view_ || !channel_ready_ || !event) return;
  if (waiting_.empty() && !holding_ && !(latest && in_flight_)) return send({std::move(event), latest});
  // Behind an event the page is still handling, or behind others that wait for it.
  if (latest) {
    const auto name = event->name();
    std::erase_if(waiting_, [&](const Outgoing& o) { return o.latest && o.event->name() == name; });
  }
  waiting_.push_back({std::move(event), latest});
}

void Window::answer(std::function<void()> reply) {
  if (waiting_.empty() && !holding_) return reply();
  waiting_.push_back({nullptr, false, std::move(reply)});
}

void Window::delivered(std::uint64_t ticket) {
  if (ticket != in_flight_) return;
  holding_ = false;
  // A page that took long over it gets as long again to itself (within limits)
  // before the next such event, so that clicks, redraws and answers are not
  // always queued behind one: the newest payload still wins meanwhile.
  const gint64 took = g_get_monotonic_time() - in_flight_since_;
  if (took >= kBreatherFromUs && !waiting_.empty()) {
    struct Breather {
      App* app;
      std::string label;
      std::uint64_t ticket;
    };
    in_flight_ = next_ticket();
    auto* b = new Breather{&app_, config_.label, in_flight_};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::min(took, kBreatherMaxUs) / 1000),
        [](gpointer p) -> gboolean {
          auto* b = static_cast<Breather*>(p);
          if (auto w = b->app->window(b->label)) w->delivered_after_breather(b->ticket);
          return G_SOURCE_REMOVE;
        },
        b, [](gpointer p) { delete static_cast<Breather*>(p); });
    return;
  }
  delivered_after_breather(ticket);
}

void Window::delivered_after_breather(std::uint64_t ticket) {
  if (ticket != in_flight_) return;
  in_flight_ = 0;
  while (!waiting_.empty() && !in_flight_) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    send(next);
  }
}

void Window::forget_deliveries() {
  // The events were for a page that is gone; the answers still go, so that no call
  // is left without one.
  auto left = std::exchange(waiting_, {});
  in_flight_ = 0;
  holding_ = false;
  parcels_.clear();
  for (auto& o : left)
    if (o.answer) o.answer();
}

EventArguments::EventArguments(std::shared_ptr<const std::string> text) : text_(std::move(text)) {
  if (text_) {
    name_ = text_->substr(0, text_->find('\n'));
    size_ = text_->size();
  }
}

EventArguments::~EventArguments() {
  if (args_) g_variant_unref(args_);
}

GVariant* EventArguments::get() {
  if (!args_) {
    // The string child reads the text in place until it is written out below.
    auto* keep = new std::shared_ptr<const std::string>(std::move(text_));
    GVariant* text = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, (*keep)->c_str(), (*keep)->size() + 1, FALSE,
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "d", text);
    args_ = g_variant_ref_sink(g_variant_dict_end(&dict));
    // WebKit reads the arguments serialised: written out here, once, and the text
    // let go (the playlist then writes its next text over the same buffer).
    g_variant_get_data(args_);
  }
  return g_variant_ref(args_);
}

bool Window::send_answer(std::int64_t id, std::shared_ptr<const std::string> text, std::size_t offset) {
  if (!view_ || !channel_ready_ || !text || offset > text->size()) return false;
  if (text->size() - offset >= kParcelFrom) {
    send_parcel("reply", std::to_string(id), {std::move(text), offset});
    return true;
  }
  auto* keep = new std::shared_ptr<const std::string>(std::move(text));
  GVariant* value = g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, (*keep)->c_str() + offset, (*keep)->size() - offset + 1, FALSE,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
  const std::string head = std::to_string(id) + "\n{\"ok\":true,\"value\":";
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "h", g_variant_new_string(head.c_str()));
  g_variant_dict_insert_value(&dict, "v", value);
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  g_variant_get_data(args);  // written out once here; the text is let go with `value`
  webkit_web_view_call_async_javascript_function(
      view_, "document.dispatchEvent(new CustomEvent('quelp:reply', { detail: h + v + '}' }));", -1, args, nullptr,
      "quelp://events", nullptr, nullptr, nullptr);
  g_variant_unref(args);
  return true;
}

std::optional<Window::Parcel> Window::take_parcel(std::string_view token) {
  auto it = std::find_if(parcels_.begin(), parcels_.end(), [&](const auto& p) { return p.first == token; });
  if (it == parcels_.end()) return std::nullopt;
  auto parcel = std::move(it->second);
  parcels_.erase(it);
  return parcel;
}

void Window::send_parcel(const char* kind, const std::string& head, Parcel parcel) {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string token;
  for (unsigned char c : raw) {
    static constexpr char digits[] = "0123456789abcdef";
    token += digits[c >> 4];
    token += digits[c & 15];
  }
  const std::string url = std::string(kParcelPrefix) + token;
  parcels_.emplace_back(token, std::move(parcel));
  in_flight_ = next_ticket();
  in_flight_since_ = g_get_monotonic_time();
  holding_ = true;
  auto* done = new ParcelDelivered{{&app_, config_.label, in_flight_}, token};
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "k", g_variant_new_string(kind));
  g_variant_dict_insert_value(&dict, "h", g_variant_new_string(head.c_str()));
  g_variant_dict_insert_value(&dict, "u", g_variant_new_string(url.c_str()));
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  // Resolved once the page is done with it, or at once where no page listens;
  // either way the parcel is then let go.
  webkit_web_view_call_async_javascript_function(
      view_,
      "const d = { kind: k, head: h, url: u, taken: false };"
      "await new Promise((done) => {"
      "  d.done = done;"
      "  document.dispatchEvent(new CustomEvent('quelp:parcel', { detail: d }));"
      "  if (!d.taken) done();"
      "});",
      -1, args, nullptr, "quelp://events", nullptr, on_parcel_delivered, done);
  g_variant_unref(args);
}

void Window::send(const Outgoing& event) {
  if (event.answer) return event.answer();
  if (!view_ || !channel_ready_) return;
  if (event.event->size() >= kParcelFrom && event.event->text()) {
    const auto& text = event.event->text();
    send_parcel("event", std::string(event.event->name()), {text, event.event->name().size() + 1});
    return;
  }
  GVariant* args = event.event->get();
  Delivered* done = nullptr;
  if (event.latest) {
    in_flight_ = next_ticket();
    in_flight_since_ = g_get_monotonic_time();
    done = new Delivered{&app_, config_.label, in_flight_};
  }
  webkit_web_view_call_async_javascript_function(
      view_, "document.dispatchEvent(new CustomEvent('quelp:event', { detail: d }));", -1, args, nullptr,
      "quelp://events", nullptr, done ? on_delivered : nullptr, done);
  g_variant_unref(args);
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
  return on_window(*this, [this](GtkWindow* w) {
    release_buttons();  // a hidden view never sees the button go up
    gtk_widget_hide(GTK_WIDGET(w));
  });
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
    gtk_window_move(w, position_coordinate(x, scale), position_coordinate(y, scale));
    std::lock_guard l(geometry_mutex_);
    geometry_.outer.x = x;
    geometry_.outer.y = y;
  });
}

Status Window::set_size(int width, int height) {
  // GTK would move a fixed window's size hints along with the size.
  if (!config_.resizable) return fail("the window has a fixed size and cannot be resized");
  return on_window(*this, [this, width, height](GtkWindow* w) {
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    const Size logical = bounded_size(GTK_WIDGET(w), std::lround(width / scale), std::lround(height / scale));
    gtk_window_resize(w, logical.width, logical.height);
    std::lock_guard l(geometry_mutex_);
    geometry_.outer.width = std::min(width, int(std::lround(logical.width * scale)));
    geometry_.outer.height = std::min(height, int(std::lround(logical.height * scale)));
  });
}

Status Window::set_title(const std::string& title) {
  return on_window(*this, [&title](GtkWindow* w) { gtk_window_set_title(w, bounded_title(title).c_str()); });
}

Status Window::set_effects(const std::optional<WindowEffects>& effects) {
  // No native material on this platform; the order of calls is kept all the same.
  return on_window(*this, [this, &effects](GtkWindow*) {
    std::lock_guard l(geometry_mutex_);
    effects_ = effects;
  });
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
  // Some window managers report the new place only at the end of the move, so the
  // watch reads it as the drag goes: docked windows follow, the page hears moves.
  struct Watch {
    GdkDevice* pointer;
    GdkWindow* root;
    std::function<void(Status)> done;
    gint64 deadline;
    App* app;
    std::string label;
    Window* window;
  };
  auto* watch = new Watch{pointer, root, std::move(done), g_get_monotonic_time() + 120 * G_USEC_PER_SEC, &app_,
                          label(), this};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        int px, py;
        GdkModifierType m{};
        gdk_window_get_device_position(w->root, w->pointer, &px, &py, &m);
        if (auto win = w->app->window(w->label); win && win.get() == w->window)
          guarded("drag", [&] { win->sync_geometry(); });
        if ((m & GDK_BUTTON1_MASK) && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
        // The release went to the window manager: the view hears it from us, or
        // it would take its next press for a move.
        if (auto win = w->app->window(w->label); win && win.get() == w->window)
          guarded("drag", [&] { win->release_buttons(); });
        guarded("drag", [&] { w->done({}); });
        return G_SOURCE_REMOVE;
      },
      watch, [](gpointer p) { delete static_cast<Watch*>(p); });
  return {};
}

Status Window::close() {
  return on_window(*this, [](GtkWindow* w) { gtk_window_close(w); });
}

Status Window::set_fullscreen(bool fullscreen) {
  return on_window(*this, [fullscreen](GtkWindow* w) {
    if (fullscreen)
      gtk_window_fullscreen(w);
    else
      gtk_window_unfullscreen(w);
  });
}

Status Window::destroy() {
  // The record goes in the destroy handler, before this returns.
  return on_window(*this, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
}

void Window::close_default() {
  if (!window_) return;
  app_.window_event(*this, {WindowEventKind::CloseRequested});
  if (!window_) return;  // the back end's handler may have destroyed it
  if (label() == "main") {
    gtk_widget_destroy(window_);  // the back end's handler ends the program
    return;
  }
  // Secondary windows live for the whole run: a close only hides them.
  release_buttons();
  gtk_widget_hide(window_);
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
    const Size least = bounded_size(GTK_WIDGET(w), width, height);
    hints.min_width = least.width;
    hints.min_height = least.height;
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
