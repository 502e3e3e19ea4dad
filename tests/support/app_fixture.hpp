// A real shell application for tests, without windows: the dispatcher, the shared
// state objects, events to back-end listeners and saves into throwaway folders.
//
// One application per test binary lives for the whole run (delayed-save threads
// hold it), with its XDG folders under a fresh temporary directory. Events reach
// back-end listeners on the emitting thread, and answers arrive at once, because
// no GTK loop owns the default main context.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "playlist/playlist.hpp"
#include "shell/app.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"

namespace quelp::testing {

using Json = nlohmann::ordered_json;

inline std::filesystem::path make_temp_dir(const char* tag) {
  auto base = std::filesystem::temp_directory_path() / (std::string("quelp-") + tag + "-XXXXXX");
  std::string templ = base.string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

struct TestApp {
  std::filesystem::path root;
  std::unique_ptr<shell::App> app;
  std::unique_ptr<ipc::Registry> registry;
};

// A fresh application with its own state objects. Built once per tag and never
// destroyed; the XDG folders are set before the first one is built.
inline TestApp& test_app(const std::string& tag = "main") {
  static std::mutex m;
  static std::vector<std::pair<std::string, TestApp*>> apps;
  std::lock_guard l(m);
  for (auto& [t, a] : apps)
    if (t == tag) return *a;
  static const std::filesystem::path root = [] {
    auto r = make_temp_dir("test");
    ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    static std::string dir = r.string();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return r;
  }();
  auto* t = new TestApp;
  t->root = root;
  t->app = std::make_unique<shell::App>(shell::App::Options{});
  t->app->manage(std::make_shared<playlist::Playlist>());
  t->app->manage(std::make_shared<state::Settings>());
  t->registry = std::make_unique<ipc::Registry>();
  ipc::register_all(*t->registry);
  // As after a start-up that restored its state: saves may write.
  state::STATE_RESTORED = true;
  apps.emplace_back(tag, t);
  return *t;
}

inline std::filesystem::path state_file(shell::App& app) { return app.dirs().config / "state.json"; }

// Calls a command through the dispatcher and waits for its answer.
struct Reply {
  bool known = false;
  Result<Json> value = Json();
};

inline Reply call(TestApp& t, const std::string& command, Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  shell::Invoke invoke;
  invoke.command = command;
  invoke.args = args.is_null() ? Json::object() : std::move(args);
  invoke.label = "main";
  invoke.reply = [promise](Result<Json> r) { promise->set_value(std::move(r)); };
  Reply out;
  out.known = t.registry->dispatch(*t.app, invoke);
  if (!out.known) return out;
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("no answer from " + command);
  out.value = future.get();
  return out;
}

// Records the back-end side of the named events, in order.
class Recorder {
 public:
  Recorder(shell::App& app, std::vector<std::string> names) : app_(app) {
    for (auto& n : names)
      ids_.push_back(app.listen(n, [this, n](const Json& payload) {
        std::lock_guard l(m_);
        events_.emplace_back(n, payload);
      }));
  }
  ~Recorder() {
    for (auto id : ids_) app_.unlisten(id);
  }
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard l(m_);
    return std::exchange(events_, {});
  }

 private:
  shell::App& app_;
  std::vector<shell::App::ListenerId> ids_;
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Waits until no delayed save is pending and the last one has finished.
inline void settle_saves() {
  while (state::save_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The woken thread takes the save lock right after clearing the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  state::wait_for_saves();
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Puts the settings back to their start-up defaults.
inline void reset_settings(state::Settings& s) {
  using state::put;
  if (auto l = s.lang.lock()) *l = "pl";
  if (auto l = s.kind.lock()) *l = "random";
  put(s.countdown, false);
  put(s.shuffle, false);
  put(s.repeat, false);
  put(s.visual, std::uint8_t(0));
  put(s.peaks, true);
  put(s.echo, true);
  put(s.falloff, std::uint8_t(1));
  put(s.skip_silence, true);
  put(s.level_match, false);
  put(s.crt, false);
  put(s.vis, false);
  put(s.visualisation_active, false);
  put(s.restored, false);
  put(s.grip, std::uint8_t(100));
  put(s.round, false);
}

}  // namespace quelp::testing
