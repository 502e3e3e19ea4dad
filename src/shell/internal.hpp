// What the shell's own files share; not for the rest of the program.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace quelp::shell {

struct App::Internal {
  GtkApplication* gapp = nullptr;
  WebKitWebContext* context = nullptr;
  std::thread::id gui_thread;
  std::string key;  // per-run key of the command channel
  std::mutex page_settings_mutex;
  std::string page_settings = "{}";  // JSON handed to every page of ours
  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<Window>> windows;  // in order of creation
  std::mutex listeners_mutex;
  struct Listener {
    std::string event;
    std::function<void(const Json&)> json;
    std::function<void(std::string_view)> text;
  };
  std::map<ListenerId, Listener> listeners;
  ListenerId next_listener = 1;
  int exit_code = 0;
  bool exiting = false;
  bool started = false;
  bool setup_done = false;
  std::atomic<bool> loop_started{false};
  // Off only under automation, for tests of the pages' fallbacks without WebGL.
  bool webgl = true;
  // Under automation only: where the start-up benchmark wants the first painted frame.
  std::string paint_log;
  std::recursive_mutex no_loop_mutex;
  const WindowConfig* main_config = nullptr;
};

namespace internal {

// A message from the channel of `w`; false when it is refused (nothing runs).
bool handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);

// The shell's own commands ("plugin:..."). False when `call.command` is not one.
bool shell_command(App& app, Window& caller, Invoke& call);

// A command name as an answer repeats it: cut like every other value a page sent,
// so that a name of any length cannot swell the answer.
std::string shown_command(std::string_view name);
// The answer to a name that nothing serves.
std::string command_not_found(std::string_view name);

std::string random_key();

// The file-dialog pattern of an extension, matched whatever its case: "mp3" ->
// "*.[mM][pP]3"; wildcard characters stand for themselves.
std::string extension_pattern(std::string_view extension);

// Drops the record of a destroyed window (GUI thread), so that its label can be
// built again; the object itself lives until the current callback is over.
void forget_window(App& app, Window* w);

}  // namespace internal
}  // namespace quelp::shell
