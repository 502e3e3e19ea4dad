/* The reference for the start-up benchmark: one bare WebKitGTK window of the main
 * window's size and kind (440x195, undecorated, transparent), painting the way the
 * player paints on this machine (CPU painting and no GL compositing without a GPU
 * render node), loading a trivial page. When the page's first frame with content is
 * painted it appends "painted bare <monotonic microseconds>" to the file named by
 * QUELP_BENCH_PAINT_LOG, the same stamp the player writes.
 *
 * With --second it then opens a second such window in the same program, the way the
 * player opens a secondary window, stamping "second bare <t>" just before and
 * "painted second <t>" at its first frame: the floor for a window opened later. */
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

static gboolean second = FALSE;
static GtkWidget *open_window(const char *tag);

static void stamp(const char *what) {
  const char *path = g_getenv("QUELP_BENCH_PAINT_LOG");
  if (!path || !*path) return;
  FILE *f = fopen(path, "a");
  if (f) {
    fprintf(f, "%s %" G_GINT64_FORMAT "\n", what, g_get_monotonic_time());
    fclose(f);
  }
}

static gboolean open_second(gpointer data) {
  (void)data;
  stamp("second bare");
  open_window("second");
  return G_SOURCE_REMOVE;
}

static gboolean on_draw(GtkWidget *view, cairo_t *cr, gpointer tag) {
  (void)cr;
  g_signal_handlers_disconnect_by_func(view, G_CALLBACK(on_draw), tag);
  if (strcmp(tag, "bare") == 0) {
    stamp("painted bare");
    if (second) g_timeout_add(500, open_second, NULL);
  } else {
    stamp("painted second");
  }
  return FALSE;
}

/* The page asks for its frame; the next draw of the view shows it. */
static void on_painted(WebKitUserContentManager *ucm, WebKitJavascriptResult *r, gpointer view) {
  (void)r;
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), g_object_get_data(G_OBJECT(ucm), "tag"));
}

static gboolean has_gpu;

static GtkWidget *open_window(const char *tag) {
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), tag);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 440, 195);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  GdkVisual *visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win));
  if (visual) gtk_widget_set_visual(win, visual);
  gtk_widget_set_app_paintable(win, TRUE);
  if (strcmp(tag, "bare") == 0) g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  g_object_set_data(G_OBJECT(ucm), "tag", (gpointer)tag);
  webkit_user_content_manager_register_script_message_handler(ucm, "painted");
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, has_gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "settings", settings, NULL));
  g_object_unref(settings);
  g_object_unref(ucm);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  g_signal_connect(ucm, "script-message-received::painted", G_CALLBACK(on_painted), view);
  gtk_container_add(GTK_CONTAINER(win), view);

  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(win);
  return win;
}

int main(int argc, char **argv) {
  has_gpu = has_render_node();
  if (!has_gpu && !g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", TRUE);
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; i++) second = second || strcmp(argv[i], "--second") == 0;
  open_window("bare");
  gtk_main();
  return 0;
}
