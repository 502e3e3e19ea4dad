/* The reference for the start-up benchmark: one bare WebKitGTK window of the main
 * window's size and kind (440x195, undecorated, transparent), painting the way the
 * player paints on this machine (CPU painting and no GL compositing without a GPU
 * render node), loading a trivial page. When the page's first frame with content is
 * painted it appends "painted bare <monotonic microseconds>" to the file named by
 * QUELP_BENCH_PAINT_LOG, the same stamp the player writes. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char *kPage =
    "<!doctype html><html><head><meta charset=utf-8><style>"
    "html,body{margin:0;background:transparent;font:12px sans-serif;color:#dde}"
    "div{height:100vh;background:rgba(20,24,40,.9);border-radius:6px;padding:8px}"
    "</style></head><body><div id=app></div><script>"
    "document.getElementById('app').textContent = 'bare window';"
    "requestAnimationFrame(() => window.webkit.messageHandlers.painted.postMessage(''));"
    "</script></body></html>";

static gboolean has_render_node(void) {
  DIR *d = opendir("/dev/dri");
  if (!d) return FALSE;
  gboolean found = FALSE;
  for (struct dirent *e; !found && (e = readdir(d));) found = strncmp(e->d_name, "renderD", 7) == 0;
  closedir(d);
  return found;
}

static gboolean on_draw(GtkWidget *view, cairo_t *cr, gpointer data) {
  (void)cr;
  (void)data;
  g_signal_handlers_disconnect_by_func(view, G_CALLBACK(on_draw), NULL);
  const char *path = g_getenv("QUELP_BENCH_PAINT_LOG");
  if (path && *path) {
    FILE *f = fopen(path, "a");
    if (f) {
      fprintf(f, "painted bare %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
      fclose(f);
    }
  }
  return FALSE;
}

/* The page asks for its frame; the next draw of the view shows it. */
static void on_painted(WebKitUserContentManager *ucm, WebKitJavascriptResult *r, gpointer view) {
  (void)ucm;
  (void)r;
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), NULL);
}

int main(int argc, char **argv) {
  gboolean gpu = has_render_node();
  if (!gpu && !g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", TRUE);
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);

  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 440, 195);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  GdkVisual *visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win));
  if (visual) gtk_widget_set_visual(win, visual);
  gtk_widget_set_app_paintable(win, TRUE);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "painted");
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "settings", settings, NULL));
  g_object_unref(settings);
  g_object_unref(ucm);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  g_signal_connect(ucm, "script-message-received::painted", G_CALLBACK(on_painted), view);
  gtk_container_add(GTK_CONTAINER(win), view);

  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
