// The shell's own commands, named "plugin:<area>|<name>": logging, the app's
// version, events from pages, window operations, menus, the file dialog and the
// clipboard. They run on the GUI thread, inside the message handler, and read their
// arguments with the dispatcher's readers: a wrong type answers the reader's text.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <thread>

#include "commands.hpp"
#include "quelp_shared/json.hpp"
#include "shell/internal.hpp"
#include "util/log.hpp"

namespace quelp::shell {

// Carries out the calls whose name starts with `plugin:` and answers each with a JSON value or an
// error text. shell_command picks the branch by the full name; window operations go on to
// window_command, which returns its result for the caller to answer. Dialogs, menus, drags and
// clipboard reads finish later, so their branches move the Invoke into a heap object that a GTK
// callback answers from. That sets the order inside a branch: read and check the arguments first,
// while a thrown ArgError can still be answered through `call`, and move `call` only after that.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace internal {

// Builds a glob that matches the extension in either case by giving each ASCII letter a two-letter
// set: `png` becomes `*.[pP][nN][gG]` and `7z` becomes `*.7[zZ]`. Bytes outside ASCII have no
// other case here and pass through unchanged, so UTF-8 characters stay whole. The extension comes
// without its leading dot, which is added here.
std::string extension_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char ch : extension) {
    char lo = g_ascii_tolower(ch), up = g_ascii_toupper(ch);
    if (lo != up)
      out.append({'[', lo, up, ']'});
    else if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\')
      out.append({'[', ch, ']'});  // taken as itself, not as a wildcard
    else
      out.push_back(ch);
  }
  return out;
}

namespace {

using ipc::ArgError;
using ipc::Call;

Json rect_json(const Rect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

// An operation that succeeds without a value answers null; a failed one passes its error text on.
Result<Json> status_json(const Status& s) {
  if (!s) return fail(s.error());
  return Json();
}

// A member of an object inside the argument `outer`, read like a top-level argument;
// its errors name where it sits: "`filters[0].name`: invalid type ...".
template <class T>
std::optional<T> member(const Call& c, std::string_view outer, const Json& object, std::string_view at,
                        std::string_view key) {
  auto it = object.find(key);
  // Null counts as absent, so the callers' value_or defaults cover both cases.
  if (it == object.end() || it->is_null()) return std::nullopt;
  auto r = ipc::detail::Conv<T>::get(*it);
  if (!r) {
    auto where = at.empty() ? std::string(key) : fmt::format("{}.{}", at, key);
    throw ArgError{c.invalid(outer, fmt::format("`{}`: {}", where, r.error()))};
  }
  return std::move(*r);
}

// Returns a reference into the call's arguments or to `fallback` itself, so a caller must pass a
// fallback that outlives its use of the result; open_dialog keeps a static empty object for this.
const Json& object_arg(const Call& c, std::string_view key, const Json& fallback) {
  auto it = c.args().find(key);
  if (it == c.args().end() || it->is_null()) return fallback;
  if (!it->is_object()) throw ArgError{c.invalid(key, "invalid type: " + json::kind_of(*it) + ", expected a map")};
  return *it;
}

// ---- windows ----

Result<Json> window_command(App& app, Window& caller, Call& c, std::string_view op) {
  if (op == "create") {
    // Only under automation: end-to-end tests open extra windows of our page.
    if (!app.automation()) return fail("Command plugin:window|create not found");
    WindowConfig cfg;
    cfg.label = c.arg<std::string>("label");
    if (cfg.label.empty()) return fail("missing label");
    cfg.title = cfg.label;
    cfg.inner = {320, 240};
    cfg.center = false;
    if (auto r = c.opt<bool>("resizable")) cfg.resizable = *r;
    auto built = app.build_window(cfg);
    if (!built) return fail(built.error());
    return Json();
  }
  // Without a label the operation is for the window that sent the call. The shared pointer keeps a
  // named window's object alive for the whole call, even when the operation destroys its widgets.
  std::shared_ptr<Window> target;
  if (auto l = c.opt<std::string>("label")) {
    target = app.window(*l);
    // Asking whether an unknown label exists is a valid question answered with false, so it has to
    // come before the line that turns an unknown label into an error.
    if (op == "exists") return Json(target && target->gtk_window());
    if (!target) return fail("window not found");
  }
  Window& w = target ? *target : caller;
  if (op == "exists") return Json(w.gtk_window() != nullptr);
  // One copy serves all the queries below, so x and y, or width and height, in an answer belong to
  // the same reading.
  auto g = w.geometry();
  if (op == "label") return Json(w.label());
  if (op == "outer_position") return Json{{"x", g.outer.x}, {"y", g.outer.y}};
  if (op == "outer_size" || op == "inner_size") return Json{{"width", g.outer.width}, {"height", g.outer.height}};
  if (op == "outer_rect") return rect_json(g.outer);
  if (op == "scale_factor") return Json(g.scale);
  if (op == "is_focused") return Json(g.focused);
  if (op == "is_visible") return Json(g.visible);
  if (op == "is_minimized") return Json(g.minimized);
  if (op == "is_maximized") return Json(g.maximized);
  if (op == "is_fullscreen") return Json(g.fullscreen);
  if (op == "is_maximizable") return Json(w.config().maximizable);
  if (op == "minimize") return status_json(w.minimize());
  if (op == "unminimize") return status_json(w.unminimize());
  if (op == "toggle_maximize") return status_json(w.toggle_maximize());
  // Goes through the window's delete-event, so a page that intercepts closing is asked first;
  // `destroy` removes the widget without asking.
  if (op == "close") return status_json(w.close());
  if (op == "hide") return status_json(w.hide());
  if (op == "show") return status_json(w.show());
  if (op == "set_focus") return status_json(w.set_focus());
  if (op == "destroy") return status_json(w.destroy());
  if (op == "set_title") return status_json(w.set_title(c.arg<std::string>("title")));
  if (op == "set_fullscreen") return status_json(w.set_fullscreen(c.arg<bool>("fullscreen")));
  // While this is on, a close request only sends the page `window:close-requested`, and the page
  // finishes it with `close_default`. Window clears the flag when a new load is committed, so a
  // freshly loaded page has to ask for it again.
  if (op == "intercept_close") {
    bool on = c.arg<bool>("intercept");
    if (!w.gtk_window()) return fail("the window does not exist");
    w.set_intercept_close(on);
    return Json();
  }
  if (op == "close_default") {
    // Window::close_default returns nothing and does nothing without a widget, so the missing
    // window is reported here.
    if (!w.gtk_window()) return fail("the window does not exist");
    w.close_default();
    return Json();
  }
  if (op == "set_position") {
    auto x = c.arg<std::int32_t>("x");
    auto y = c.arg<std::int32_t>("y");
    return status_json(w.set_position(x, y));
  }
  if (op == "set_size") {
    auto width = c.arg<std::int32_t>("width");
    auto height = c.arg<std::int32_t>("height");
    // Sizes are in physical pixels and only the lower bound is checked here. Window::set_size
    // divides by the scale and limits the result to the area of the monitors: a width of 1 at
    // scale 2 gives 0.5, which rounds to 1 logical pixel.
    if (width < 1) throw ArgError{c.invalid("width", fmt::format("invalid value: integer `{}`, expected a size of at least 1", width))};
    if (height < 1)
      throw ArgError{c.invalid("height", fmt::format("invalid value: integer `{}`, expected a size of at least 1", height))};
    return status_json(w.set_size(width, height));
  }
  if (op == "monitors") {
    Json out = Json::array();
    for (auto& m : app.monitors())
      out.push_back({{"full", rect_json(m.full)}, {"work", rect_json(m.work)}, {"scale", m.scale}});
    return out;
  }
  // Reached by an operation that matched none of the names above; the error carries the full
  // command name, not just the part after the bar.
  return fail(command_not_found(c.command()));
}

// ---- the file dialog ----

struct DialogRequest {
  // Borrowed, so the app has to outlive an open dialog; the call beside it is owned and is
  // answered from the response handler.
  App* app;
  Invoke call;
};

// Runs from the main loop after open_dialog has returned, and takes over the request that was
// handed to the signal as a raw pointer. Any response other than accept leaves `answer` null,
// which is how the page learns of a cancelled dialog.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(p));
  Json answer;
  try {
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      bool multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog));
      Json list = Json::array();
      // GTK hands over both the list and the names in it, so each name is freed once it is copied
      // into the JSON, and the list after them.
      for (GSList* f = files; f; f = f->next) {
        list.push_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
      // The shape follows the request, not the number of files: with `multiple` a single choice
      // still answers `["/a"]`, without it the answer is the plain string `"/a"`.
      if (multiple)
        answer = list;
      else if (!list.empty())
        answer = list[0];
    }
  } catch (const std::exception& e) {
    QLOG_ERROR("quelp_lib::shell", "okno wyboru plików zawiodło: {}", e.what());
    answer = Json();
  }
  // Drops the reference that gtk_file_chooser_native_new gave to open_dialog; the native dialog
  // has no parent container that would release it.
  g_object_unref(dialog);
  req->app->answer(req->call, answer);
}

// One entry of the dialog's list of file types; its extensions are kept as the page sent them and
// become patterns only when the dialog is built.
struct Filter {
  std::string name;
  std::vector<std::string> extensions;
};

// Reads and checks all the options before it creates the dialog, so a wrong argument leaves no GTK
// object behind and `call` still in place for the error answer. After the dialog is shown it
// returns at once, and on_dialog_response does the rest.
void open_dialog(App& app, Window& caller, Call& c, Invoke& call) {
  static const Json none = Json::object();
  const Json& options = object_arg(c, "options", none);
  bool directory = member<bool>(c, "options", options, "", "directory").value_or(false);
  bool multiple = member<bool>(c, "options", options, "", "multiple").value_or(false);
  std::string title = member<std::string>(c, "options", options, "", "title").value_or("");
  std::vector<Filter> filters;
  if (auto list = member<Json>(c, "options", options, "", "filters")) {
    if (!list->is_array())
      throw ArgError{c.invalid("options", "`filters`: invalid type: " + json::kind_of(*list) + ", expected a sequence")};
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& f = (*list)[i];
      std::string where = fmt::format("filters[{}]", i);
      if (!f.is_object())
        throw ArgError{c.invalid("options", fmt::format("`{}`: invalid type: {}, expected a map", where, json::kind_of(f)))};
      Filter filter;
      filter.name = member<std::string>(c, "options", f, where, "name").value_or("");
      auto ext = member<std::vector<std::string>>(c, "options", f, where, "extensions");
      // A filter without a name is accepted with an empty one, but a filter must say which
      // extensions it lets through.
      if (!ext) throw ArgError{c.invalid("options", fmt::format("`{}`: missing extensions", where))};
      filter.extensions = std::move(*ext);
      filters.push_back(std::move(filter));
    }
  }
  if (!caller.gtk_window()) throw ArgError{"the window does not exist"};

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(caller.gtk_window()),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  // Modal to its window; it answers through its response, never a loop of its own.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Start in a folder rather than the recent files, where a folder cannot be chosen.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  // A new GtkFileFilter has a floating reference that the chooser takes over, so nothing is
  // released here.
  for (auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  // From here the request owns the call and `call` is moved from, so no ArgError may be thrown
  // after this line.
  auto* req = new DialogRequest{&app, std::move(call)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- menus ----

struct MenuItem {
  std::string id, text;
  bool enabled = true;
  // Unset means a plain entry; set, even to false, makes it a check item with that state.
  std::optional<bool> checked;
  bool separator = false;
  // Set for a submenu, even an empty one; such an entry has no id and cannot be chosen itself.
  std::optional<std::vector<MenuItem>> items;
};

template <class T>
std::optional<T> entry_member(const Call& c, const Json& entry, const std::string& at, const char* key) {
  return member<T>(c, "items", entry, at, key);
}

// Checks the whole tree before any widget exists, calling itself for submenus. `where` grows with
// the depth, so an error names the exact entry, such as `items[2].items[0]`.
std::vector<MenuItem> read_menu(const Call& c, const Json& list, const std::string& where) {
  if (!list.is_array())
    throw ArgError{c.invalid("items", fmt::format("`{}`: invalid type: {}, expected a sequence", where, json::kind_of(list)))};
  std::vector<MenuItem> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& j = list[i];
    std::string at = fmt::format("{}[{}]", where, i);
    if (!j.is_object())
      throw ArgError{c.invalid("items", fmt::format("`{}`: invalid type: {}, expected a map", at, json::kind_of(j)))};
    MenuItem item;
    item.separator = entry_member<bool>(c, j, at, "separator").value_or(false);
    // A separator needs no text or id, so its other members are not even read.
    if (!item.separator) {
      auto text = entry_member<std::string>(c, j, at, "text");
      if (!text) throw ArgError{c.invalid("items", fmt::format("`{}`: missing text", at))};
      item.text = *text;
      item.enabled = entry_member<bool>(c, j, at, "enabled").value_or(true);
      item.checked = entry_member<bool>(c, j, at, "checked");
      if (auto sub = j.find("items"); sub != j.end() && !sub->is_null()) {
        item.items = read_menu(c, *sub, at + ".items");
      } else {
        auto id = entry_member<std::string>(c, j, at, "id");
        if (!id) throw ArgError{c.invalid("items", fmt::format("`{}`: missing id", at))};
        item.id = *id;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The one pending answer of an open menu, shared by the handlers of its items, its closing and its
// destruction.
struct MenuRequest {
  App* app;
  Invoke call;
  bool answered = false;
  // The first caller decides the answer and later ones are ignored. The handlers rely on this:
  // after a choice, the closing and the destruction of the menu still call it with null.
  void finish(Json value) {
    if (answered) return;
    answered = true;
    app->answer(call, std::move(value));
  }
};
using MenuHandle = std::shared_ptr<MenuRequest>;

// Gives each connection its own heap copy of the shared pointer, deleted by GLib together with the
// closure. The request thus lives as long as some handler could still use it, and no handler has
// to free it.
template <class Handler>
void connect(gpointer object, const char* signal, Handler handler, const MenuHandle& req) {
  g_signal_connect_data(object, signal, G_CALLBACK(handler), new MenuHandle(req),
                        [](gpointer p, GClosure*) { delete static_cast<MenuHandle*>(p); }, GConnectFlags(0));
}

// Turns the checked entries into widgets, calling itself for submenus. All levels share one
// request, so a choice at any depth gives the same single answer.
GtkWidget* build_menu(const std::vector<MenuItem>& items, const MenuHandle& req) {
  GtkWidget* menu = gtk_menu_new();
  for (auto& item : items) {
    GtkWidget* w;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else if (item.checked && !item.items) {
      w = gtk_check_menu_item_new_with_label(item.text.c_str());
      // Setting a check item active emits its `activate` signal, so this has to stay before the
      // handler is connected below; otherwise building the menu would already answer the call.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *item.checked);
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
    }
    if (!item.separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      if (item.items) {
        // No `activate` handler is connected to a submenu's parent, so opening the submenu does
        // not count as a choice.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(*item.items, req));
      } else {
        // The id is copied into the widget because the MenuItem list is gone once popup_menu
        // returns, while the menu is still open.
        g_object_set_data_full(G_OBJECT(w), "quelp-id", g_strdup(item.id.c_str()), g_free);
        connect(
            w, "activate",
            +[](GtkMenuItem* mi, gpointer p) {
              const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quelp-id"));
              (*static_cast<MenuHandle*>(p))->finish(Json(id ? id : ""));
            },
            req);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  return menu;
}

// Reads the arguments and checks that the window is shown before it moves the call into the shared
// request. It returns with the menu open; the answer is the chosen id, or null when nothing was
// chosen.
void popup_menu(App& app, Window& caller, Call& c, Invoke& call) {
  auto it = call.args.find("items");
  if (it == call.args.end()) throw ArgError{c.missing("items")};
  auto items = read_menu(c, *it, "items");
  auto x = c.arg<std::int32_t>("x");
  auto y = c.arg<std::int32_t>("y");
  GtkWidget* view = caller.view() ? GTK_WIDGET(caller.view()) : nullptr;
  GdkWindow* gw = view ? gtk_widget_get_window(view) : nullptr;
  if (!gw || !gtk_widget_get_visible(caller.gtk_window())) throw ArgError{"the window is not shown"};

  auto req = std::make_shared<MenuRequest>(MenuRequest{&app, std::move(call)});
  GtkWidget* menu = build_menu(items, req);
  gtk_menu_attach_to_widget(GTK_MENU(menu), view, nullptr);
  // The menu hides before an item's activate runs: a close without a choice shows
  // only once the loop is idle again.
  connect(
      menu, "deactivate",
      +[](GtkMenuShell* shell, gpointer p) {
        // The idle callback gets its own share of the request, and the reference taken next keeps
        // the menu object valid until it runs, even if the window takes the menu down in between.
        auto* keep = new MenuHandle(*static_cast<MenuHandle*>(p));
        g_object_ref(shell);
        g_object_set_data(G_OBJECT(shell), "quelp-req", keep);
        g_idle_add(
            [](gpointer s) -> gboolean {
              auto* shell = static_cast<GtkWidget*>(s);
              auto* r = static_cast<MenuHandle*>(g_object_get_data(G_OBJECT(shell), "quelp-req"));
              g_object_set_data(G_OBJECT(shell), "quelp-req", nullptr);
              if (r) {
                (*r)->finish(Json());
                delete r;
              }
              // Fires the `destroy` handler below, whose null is ignored because the request is
              // answered by now.
              gtk_widget_destroy(shell);
              g_object_unref(shell);
              return G_SOURCE_REMOVE;
            },
            shell);
      },
      req);
  // A menu that goes away with its window answers nothing.
  connect(menu, "destroy", +[](GtkWidget*, gpointer p) { (*static_cast<MenuHandle*>(p))->finish(Json()); }, req);
  gtk_widget_show_all(menu);

  // The page gives physical pixels and GDK wants logical ones: x = 301 at scale 2 gives 150.5,
  // rounded to 151.
  double scale = gtk_widget_get_scale_factor(view);
  GdkRectangle at{int(std::lround(x / scale)), int(std::lround(y / scale)), 1, 1};
  // Popping up needs an event to grab the pointer with; the message that asked has none.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  trigger->button.window = GDK_WINDOW(g_object_ref(gw));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = 1;
  gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view))));
  gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // The popup call reports no failure, so a menu that did not open is recognised by not being
  // visible. Destroying it runs the `destroy` handler, so the page is not left waiting.
  if (!gtk_widget_get_visible(menu)) {
    gtk_widget_destroy(menu);  // answers null
  }
}

}  // namespace

// Returns false only for a name without the `plugin:` prefix, leaving that call untouched for the
// caller. True means that the call is taken: answered already or to be answered by a callback.
bool shell_command(App& app, Window& caller, Invoke& call) {
  // A reference into `call`, so a branch that moves the call away must not read the name
  // afterwards.
  const std::string& name = call.command;
  if (!name.starts_with("plugin:")) return false;
  Call c(app, call);
  try {
    if (name == "plugin:log|log") {
      // A record without a level counts as 0 and is dropped, but the page still gets its answer.
      auto level = c.opt<std::uint8_t>("level").value_or(0);
      auto message = c.opt<std::string>("message").value_or("");
      auto location = c.opt<std::string>("location").value_or("");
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
      auto event = c.arg<std::string>("event");
      // A line feed in a name would break the "name\npayload" framing of every page.
      if (!valid_event_name(event))
        throw ArgError{c.invalid("event", "event name must include only alphanumeric characters, `-`, `/`, `:` and `_`")};
      // An event sent without a payload carries null.
      Json payload = c.opt<Json>("payload").value_or(Json());
      if (name == "plugin:event|emit") {
        app.emit(event, payload);
      } else {
        app.emit_to(c.arg<std::string>("target"), event, payload);
      }
      app.answer(call, Json());
      return true;
    }
    // Has to stand before the general `plugin:window|` branch, which would answer at once and
    // knows no such operation.
    if (name == "plugin:window|start_dragging") {
      // Answered when the drag ends (the pointer's first button is released), so the
      // page's drag protocol brackets the whole move.
      auto* holder = new Invoke(std::move(call));
      auto st = caller.start_dragging([&app, holder](Status done) {
        std::unique_ptr<Invoke> c(holder);
        app.answer(*c, done ? Result<Json>(Json()) : Result<Json>(fail(done.error())));
      });
      // start_dragging reports failure only before it has used the callback, so either this branch
      // or the callback frees the holder, not both.
      if (!st) {
        std::unique_ptr<Invoke> c(holder);
        app.answer(*c, fail(st.error()));
      }
      return true;
    }
    // Without automation the name falls through to window_command, which has no such operation.
    if (name == "plugin:window|destroy_from_thread" && app.automation()) {
      // Only under automation: the back end destroys windows from its own threads.
      auto target = app.window(c.arg<std::string>("label"));
      if (!target) throw ArgError{"window not found"};
      // The thread outlives this handler, so it holds its own shares of the call and of the
      // window.
      auto holder = std::make_shared<Invoke>(std::move(call));
      std::thread([&app, target, holder] {
        auto st = target->destroy();
        app.answer(*holder, st ? Result<Json>(Json()) : Result<Json>(fail(st.error())));
      }).detach();
      return true;
    }
    if (name.starts_with("plugin:window|")) {
      // The prefix `plugin:window|` is 14 characters long, so `plugin:window|set_size` passes on
      // `set_size`.
      app.answer(call, window_command(app, caller, c, std::string_view(name).substr(14)));
      return true;
    }
    if (name == "plugin:dialog|open") {
      open_dialog(app, caller, c, call);
      return true;
    }
    if (name == "plugin:menu|popup") {
      popup_menu(app, caller, c, call);
      return true;
    }
    if (name == "plugin:clipboard|write_text") {
      auto text = c.arg<std::string>("text");
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // GTK copies the text, so the local string may go. The explicit length spares it from
      // looking for the terminating zero.
      gtk_clipboard_set_text(cb, text.c_str(), gint(text.size()));
      app.answer(call, Json());
      return true;
    }
    if (name == "plugin:clipboard|read_text") {
      // The clipboard's owner may be another program, so the text arrives through a callback,
      // which takes back both the context and the call.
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
            // A clipboard that holds no text answers null, which the page can tell from an empty
            // string.
            c->app->answer(*call, text ? Json(text) : Json());
          },
          new Ctx{&app, holder});
      return true;
    }
    // The prefix belongs to the shell, so an unknown name under it is answered here as an error
    // and not handed back to the caller.
    app.answer(call, fail(command_not_found(name)));
  } catch (const ArgError& e) {
    // The branches above throw ArgError only before they move or answer `call`, so it is still
    // whole here and gets its one answer.
    app.answer(call, fail(e.text));
  }
  return true;
}

}  // namespace internal
}  // namespace quelp::shell
