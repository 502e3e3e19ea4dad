// The shell's own commands, named "plugin:<area>|<name>": logging, the app's
// version, events from pages, window operations, the file dialog and the clipboard.
// They run on the GUI thread, inside the message handler.
#include <gtk/gtk.h>

#include "quelp_shared/json.hpp"
#include "shell/internal.hpp"
#include "util/log.hpp"

namespace quelp::shell::internal {
namespace {

Json rect_json(const Rect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

std::string str_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return (it != args.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

Result<Json> status_json(const Status& s) {
  if (!s) return fail(s.error());
  return Json();
}

Result<Json> window_command(App& app, Window& caller, std::string_view op, const Json& args) {
  if (op == "create") {
    // Only under automation: end-to-end tests open extra windows of our page.
    if (!app.automation()) return fail("Command plugin:window|create not found");
    WindowConfig cfg;
    cfg.label = str_arg(args, "label");
    if (cfg.label.empty()) return fail("missing label");
    cfg.title = cfg.label;
    cfg.inner = {320, 240};
    cfg.center = false;
    auto built = app.build_window(cfg);
    if (!built) return fail(built.error());
    return Json();
  }
  std::shared_ptr<Window> target;
  if (auto l = str_arg(args, "label"); !l.empty()) {
    target = app.window(l);
    if (!target) return fail("window not found");
  }
  Window& w = target ? *target : caller;
  auto g = w.geometry();
  if (op == "label") return Json(w.label());
  if (op == "outer_position") return Json{{"x", g.outer.x}, {"y", g.outer.y}};
  if (op == "outer_size" || op == "inner_size") return Json{{"width", g.outer.width}, {"height", g.outer.height}};
  if (op == "scale_factor") return Json(g.scale);
  if (op == "is_focused") return Json(g.focused);
  if (op == "is_visible") return Json(g.visible);
  if (op == "is_minimized") return Json(g.minimized);
  if (op == "is_maximized") return Json(g.maximized);
  if (op == "is_maximizable") return Json(w.config().maximizable);
  if (op == "minimize") return status_json(w.minimize());
  if (op == "unminimize") return status_json(w.unminimize());
  if (op == "toggle_maximize") return status_json(w.toggle_maximize());
  if (op == "close") return status_json(w.close());
  if (op == "hide") return status_json(w.hide());
  if (op == "show") return status_json(w.show());
  if (op == "set_focus") return status_json(w.set_focus());
  if (op == "set_title") return status_json(w.set_title(str_arg(args, "title")));
  if (op == "set_position" || op == "set_size") {
    auto a = args.value(op == "set_position" ? "x" : "width", Json());
    auto b = args.value(op == "set_position" ? "y" : "height", Json());
    auto x = json::as_i32(a);
    auto y = json::as_i32(b);
    if (!x) return fail(x.error());
    if (!y) return fail(y.error());
    return status_json(op == "set_position" ? w.set_position(*x, *y) : w.set_size(*x, *y));
  }
  if (op == "monitors") {
    Json out = Json::array();
    for (auto& m : app.monitors()) out.push_back({{"full", rect_json(m.full)}, {"work", rect_json(m.work)}, {"scale", m.scale}});
    return out;
  }
  return fail("Command plugin:window|" + std::string(op) + " not found");
}

struct DialogRequest {
  App* app;
  Invoke call;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(p));
  Json answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    bool multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog));
    Json list = Json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (multiple)
      answer = list;
    else if (!list.empty())
      answer = list[0];
  }
  g_object_unref(dialog);
  req->app->answer(req->call, answer);
}

void open_dialog(App& app, Window& caller, Invoke& call) {
  Json options = call.args.value("options", Json::object());
  if (!options.is_object()) options = Json::object();
  bool directory = options.value("directory", false);
  bool multiple = options.value("multiple", false);
  std::string title = options.value("title", std::string());
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(caller.gtk_window()),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
    for (auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
      for (auto& ext : f.value("extensions", Json::array()))
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
  }
  auto* req = new DialogRequest{&app, std::move(call)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

bool shell_command(App& app, Window& caller, Invoke& call) {
  const std::string& name = call.command;
  if (!name.starts_with("plugin:")) return false;
  const Json& args = call.args;

  if (name == "plugin:log|log") {
    int level = 0;
    if (auto it = args.find("level"); it != args.end() && it->is_number_integer()) level = it->get<int>();
    std::string message = str_arg(args, "message");
    std::string location = str_arg(args, "location");
    // 4 warn, 5 error; everything lower is discarded like the back end's records.
    if (level == 4)
      QLOG_WARN("webview", "{} ({})", message, location);
    else if (level >= 5)
      QLOG_ERROR("webview", "{} ({})", message, location);
    app.answer(call, Json());
    return true;
  }
  if (name == "plugin:app|version") {
    app.answer(call, Json(kVersion));
    return true;
  }
  if (name == "plugin:app|name") {
    app.answer(call, Json(kProductName));
    return true;
  }
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    auto event = str_arg(args, "event");
    if (event.empty()) {
      app.answer(call, fail("invalid args `event` for command `" + name + "`: missing event name"));
      return true;
    }
    Json payload = args.value("payload", Json());
    if (name == "plugin:event|emit")
      app.emit(event, payload);
    else
      app.emit_to(str_arg(args, "target"), event, payload);
    app.answer(call, Json());
    return true;
  }
  if (name == "plugin:window|start_dragging") {
    // Answered when the drag ends (the pointer's first button is released), so the
    // page's drag protocol brackets the whole move.
    auto* holder = new Invoke(std::move(call));
    auto st = caller.start_dragging([&app, holder](Status done) {
      std::unique_ptr<Invoke> c(holder);
      app.answer(*c, done ? Result<Json>(Json()) : Result<Json>(fail(done.error())));
    });
    if (!st) {
      std::unique_ptr<Invoke> c(holder);
      app.answer(*c, fail(st.error()));
    }
    return true;
  }
  if (name.starts_with("plugin:window|")) {
    app.answer(call, window_command(app, caller, std::string_view(name).substr(14), args));
    return true;
  }
  if (name == "plugin:dialog|open") {
    open_dialog(app, caller, call);
    return true;
  }
  if (name == "plugin:clipboard|write_text") {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto text = str_arg(args, "text");
    gtk_clipboard_set_text(cb, text.c_str(), gint(text.size()));
    app.answer(call, Json());
    return true;
  }
  if (name == "plugin:clipboard|read_text") {
    auto* holder = new Invoke(std::move(call));
    struct Ctx {
      App* app;
      Invoke* call;
    };
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer p) {
          std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
          std::unique_ptr<Invoke> call(c->call);
          c->app->answer(*call, text ? Json(text) : Json());
        },
        new Ctx{&app, holder});
    return true;
  }
  app.answer(call, fail("Command " + name + " not found"));
  return true;
}

}  // namespace quelp::shell::internal
