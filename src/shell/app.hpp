// The web-view shell: one GTK application with windows by label, each holding a
// WebKit view of our own front end. This header is the whole contract between the
// program and the shell.
//
// Threads: GTK and WebKit are touched on the GUI thread only. Every method here
// that says "any thread" marshals to the GUI thread itself; methods that wait for
// the GUI thread must not be called while holding a lock the GUI thread may take.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "util/pool.hpp"
#include "util/result.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quelp::shell {

using Json = nlohmann::ordered_json;

inline constexpr const char* kIdentifier = "dev.norvane.quelp";
inline constexpr const char* kProductName = "Quelp";
inline constexpr const char* kVersion = "0.9.0";
inline constexpr const char* kScheme = "quelp";
inline constexpr const char* kAssetOrigin = "app://localhost";

class Window;
struct WindowConfig;

// A rectangle in physical pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  Rect full;  // physical pixels
  Rect work;  // physical pixels, without panels
  double scale = 1.0;
};

struct Dirs {
  std::filesystem::path config, data, cache, log;
};

// MinimizedChanged: the desktop iconified or restored the window (GTK reports it as
// a state change, perhaps with no resize or focus change). VisibilityChanged: the
// window was shown or hidden, whoever asked for it. DroppedNotText: files were
// dropped on the page whose names are no UTF-8 text; the page's drop event, which
// holds text, leaves them out, and they come here instead.
enum class WindowEventKind {
  Moved,
  Resized,
  CloseRequested,
  Focused,
  Destroyed,
  MinimizedChanged,
  VisibilityChanged,
  DroppedNotText
};

struct WindowEvent {
  WindowEventKind kind;
  int x = 0, y = 0;           // Moved: new outer position, physical pixels
  int width = 0, height = 0;  // Resized: new outer size, physical pixels
  bool focused = false;       // Focused
  bool minimized = false;     // MinimizedChanged
  bool visible = false;       // VisibilityChanged
  std::vector<std::string> not_text;  // DroppedNotText: the names as the system gave them, in drop order
};

enum class PageLoad { Started, Finished };

// Whether `name` may name an event: letters, digits, '-', '/', ':' and '_', at least one.
bool valid_event_name(std::string_view name);

enum class RunEvent { ExitRequested };

// One call of a command from a page. `reply` must be called exactly once, on the
// GUI thread; `App::answer` does that in order with the events to the page.
struct Invoke {
  std::string command;
  Json args;
  std::string label;  // window of the caller
  std::function<void(Result<Json>)> reply;
  // Set by the pages' channel: takes a value already written as compact JSON text
  // and puts it into the answer as it stands. Where it is not set, `answer_text`
  // parses the text for `reply`.
  std::function<void(std::string_view value_json)> reply_text;
  // The page's own number of the request, where its channel sends one: a large
  // answer then goes the way events go (`Window::send_answer`).
  std::optional<std::int64_t> page_id;
};

// Returns false when the command is not known; the shell then answers
// "Command {} not found".
using InvokeHandler = std::function<bool(Invoke&)>;

class App {
 public:
  struct Options {
    bool automation = false;   // --automation: WebDriver may drive every view
    bool gpu_compositing = true;  // accelerated compositing of the web views
    std::vector<std::string> argv;
  };

  explicit App(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- shared state objects (registered before `run`, read from any thread) ----
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::unique_lock l(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(object);
  }
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
    return *p;
  }
  template <class T>
  T* try_state() const {
    std::shared_lock l(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second).get();
  }

  // ---- hooks (install before `run`) ----
  void on_invoke(InvokeHandler h) { invoke_ = std::move(h); }
  void on_page_load(std::function<void(Window&, PageLoad)> h) { page_load_ = std::move(h); }
  void on_setup(std::function<Status(App&)> h) { setup_ = std::move(h); }
  void on_window_event(std::function<void(Window&, const WindowEvent&)> h) { window_event_ = std::move(h); }
  // Called with the second process's arguments and working directory.
  void on_second_instance(std::function<Status(App&, std::vector<std::string>, std::string)> h) {
    second_instance_ = std::move(h);
  }

  // Builds the GTK application (single instance over the session bus) and runs the
  // event loop until `exit`. The first window is `main_window`; setup runs once the
  // loop is ready, before any page loads. Returns the exit code.
  int run(const WindowConfig& main_window, std::function<void(App&, RunEvent)> run_event);

  // Settings every page of ours reads at start (`settings` of the page API): pages
  // built after a call read what it set. Any thread.
  void set_page_settings(const Json& settings);

  // ---- windows ----
  std::shared_ptr<Window> window(std::string_view label) const;  // any thread
  std::vector<std::shared_ptr<Window>> windows() const;          // any thread
  // Builds a window; fails when the label exists or the build fails. Any thread.
  Result<std::shared_ptr<Window>> build_window(const WindowConfig& config);
  std::vector<Monitor> monitors();  // any thread

  // ---- events ----
  // Sends an event to every page (in window order of creation) and every back-end
  // listener. The payload is serialised once. Any thread.
  void emit(std::string_view event, const Json& payload);
  void emit_to(std::string_view label, std::string_view event, const Json& payload);
  // How pages receive an event. Every: each payload, in order. Latest: each
  // payload is the whole of some state (the queue), so while a page is still
  // handling one, the next ones wait and only the newest of them is handed over
  // when it is done; events emitted meanwhile keep their order around it. A page
  // that is slower than the emitter then never falls behind. Back-end listeners
  // receive every payload either way.
  enum class Delivery { Every, Latest };
  // The same as `emit` for a payload already serialised (valid JSON text), for
  // large payloads whose text the caller keeps up to date itself. Back-end
  // listeners of the event receive it parsed. Any thread.
  void emit_text(std::string_view event, std::string payload_json, Delivery delivery = Delivery::Every);
  // The same for the whole text as pages take it: the event's name, "\n" and the
  // payload's JSON text. Every page and listener is handed this very string, never
  // a copy, so a caller may keep its own pointer and write the text again once
  // it is the last holder. Any thread.
  void emit_framed(std::shared_ptr<const std::string> framed, Delivery delivery = Delivery::Every);
  using ListenerId = std::uint64_t;
  // `handler` runs on the thread that emits (the GUI thread for page events).
  ListenerId listen(std::string event, std::function<void(const Json& payload)> handler);
  // A listener of the payload's JSON text, as the pages receive it (no parse).
  ListenerId listen_text(std::string event, std::function<void(std::string_view payload_json)> handler);
  void unlisten(ListenerId id);

  // ---- threads ----
  // Runs on the GUI thread later, never inside this call (even on the GUI thread),
  // after whatever was posted before it from any thread. Any thread.
  void post(std::function<void()> fn);
  // Runs on the GUI thread and waits (directly when already there).
  template <class F>
  auto on_gui(F&& fn) -> decltype(fn()) {
    if (is_gui_thread()) return fn();
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut.get();
  }
  bool is_gui_thread() const;
  Pool& pool() { return pool_; }
  // Answers an invoke from any thread. The answer is queued like an event (never
  // sent inside this call) and reaches the caller's page after every event posted
  // before it and before every event posted after it. A second answer of the same
  // call does nothing.
  void answer(Invoke& call, Result<Json> value);
  // The same for a value already written as compact JSON text: `*text` from
  // `offset` to its end. The text is held, never copied, until the answer is out.
  void answer_text(Invoke& call, std::shared_ptr<const std::string> text, std::size_t offset);

  // ---- process ----
  // Asks the loop to end; the run-event handler sees ExitRequested first. Any thread.
  void exit(int code);
  const Dirs& dirs() const { return dirs_; }
  const Options& options() const { return options_; }
  bool automation() const { return options_.automation; }
  bool gpu_compositing() const { return options_.gpu_compositing; }
  // The arguments of this process (argv[0] included).
  const std::vector<std::string>& argv() const { return options_.argv; }

  // ---- used by the shell's own parts ----
  struct Internal;
  Internal& internal() { return *internal_; }
  void dispatch_invoke(Invoke call);
  void window_event(Window& w, const WindowEvent& e);
  void page_load(Window& w, PageLoad p);

 private:
  void setup_gui(const WindowConfig& main_window);
  void deliver_to_pages(std::shared_ptr<const std::string> event_and_payload, Delivery delivery = Delivery::Every);
  // Calls the listeners of `event`: text listeners with `text`, the others with
  // `payload`, parsed from `text` when it is not given.
  void call_listeners(std::string_view event, std::string_view text, const Json* payload);

  Options options_;
  Dirs dirs_;
  Pool pool_;
  mutable std::shared_mutex state_mutex_;
  std::map<std::type_index, std::any> states_;
  InvokeHandler invoke_;
  std::function<void(Window&, PageLoad)> page_load_;
  std::function<Status(App&)> setup_;
  std::function<void(Window&, const WindowEvent&)> window_event_;
  std::function<Status(App&, std::vector<std::string>, std::string)> second_instance_;
  std::function<void(App&, RunEvent)> run_event_;
  std::unique_ptr<Internal> internal_;
  friend struct Callbacks;
};

}  // namespace quelp::shell
