// Start-up, the hooks the shell calls back into, and the one orderly exit.
#include "app.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "audio/engine.hpp"
#include "commands.hpp"
#include "deconstruct/deconstruct.hpp"
#include "deeplinks.hpp"
#include "gpu.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/window.hpp"
#include "library/library.hpp"
#include "lyrics/lyrics.hpp"
#include "playlist/import.hpp"
#include "playlist/playlist.hpp"
#include "startup_seams.hpp"
#include "skins/skins.hpp"
#include "state/apply.hpp"
#include "state/dock.hpp"
#include "state/save.hpp"
#include "state/settings.hpp"
#include "tags/tags.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"
#include "youtube/youtube.hpp"
#include "youtube_player/player_url.hpp"
#include "youtube_web/youtube_web.hpp"

namespace quelp {
namespace {

constexpr const char* kTarget = "quelp_lib";

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("quelp") : p.string();
}

// The application context: the configuration fixed at build time.
struct Context {
  shell::WindowConfig main;
};

Context make_context() {
  if (!shell::find_asset("/index.html")) throw std::runtime_error("index.html is not embedded");
  Context c;
  c.main.label = "main";
  c.main.title = shell::kProductName;
  c.main.inner = {440, 195};
  c.main.resizable = true;
  c.main.maximizable = false;
  c.main.transparent = true;
  c.main.decorations = false;
  c.main.visible = true;
  c.main.focus = true;
  c.main.center = true;
  c.main.file_drop = true;
  return c;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
Context build_context() {
  struct Job {
    Context context;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        name_this_thread("quelp-context");
        auto* j = static_cast<Job*>(p);
        try {
          j->context = make_context();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::fflush(stderr);
    _exit(1);
  }
  pthread_join(t, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(job.context);
}

// Paths of a second start: options and links dropped, the rest joined to its
// working directory.
std::vector<std::string> second_start_paths(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (!a.empty() && (a.front() == '-' || a.starts_with("quelp://"))) continue;
    std::filesystem::path p(a);
    out.push_back(p.is_absolute() ? a : (a.empty() ? cwd : (std::filesystem::path(cwd) / p).string()));
  }
  return out;
}

Status setup(shell::App& app) {
  // Logging: console and the rotating file, warnings and errors only.
  if (auto err = log::add_file(app.dirs().log / "quelp.log"); !err.empty()) return fail(err);
  // Deep links: the scheme is registered with the desktop. A desktop that will not
  // take it (a read-only configuration, a full disk) costs the links, not the player.
  if (auto st = deeplinks::register_scheme(app.dirs(), exe_path()); !st)
    QLOG_WARN("quelp_lib", "działam bez rejestracji linków {}://: {}", shell::kScheme, st.error());
  // The saved state, and the engine's flags from it.
  state::restore_at_startup(app);
  // The YouTube account.
  seams::youtube_load(app);
  // Links the program was started with.
  if (auto links = deeplinks::links_in(app.argv()); !links.empty()) deeplinks::open_links(app, links);
  // The screen window's blocked kinds and its watchdog.
  seams::drop_blocked_kind(app);
  seams::start_watchdog(app);
  // Files named on the command line, probed on a worker so that the window
  // comes up at once. Relative paths are joined to the working directory, as a
  // second start does, so that the saved queue still finds them after a start
  // from elsewhere.
  std::vector<std::string> files;
  std::error_code cwd_error;
  const auto cwd = std::filesystem::current_path(cwd_error);
  for (auto& a : playlist::open_from_arguments(app.argv())) {
    if (!a.empty() && a.front() != '/' && !cwd_error) a = (cwd / a).string();
    files.push_back(std::move(a));
  }
  playlist::open_files_in_background(app, std::move(files));
  // "tube:command" from any window.
  seams::follow_tube_commands(app);
  // Hand-off files of stem analyses that a killed player left behind.
  deconstruct::remove_stale_hand_offs(app);
  // Add-on processes such a player left running.
  deconstruct::end_leftover_add_ons(app);
  // A file of an old feature that is no longer used.
  if (!app.dirs().config.empty()) {
    auto leftover = app.dirs().config / "spotify.json";
    std::error_code ec;
    if (std::filesystem::remove(leftover, ec)) {
      QLOG_INFO("quelp_lib", "usunięto nieużywany plik {}", leftover.string());
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      QLOG_WARN("quelp_lib", "nie mogę usunąć {}: {}", leftover.string(), ec.message());
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> joined_second_start_paths(const std::vector<std::string>& args, const std::string& cwd) {
  return second_start_paths(args, cwd);
}

void run() {
  select_gpu(system_gpu_probe());
  prefer_cpu_painting_without_gpu(system_gpu_probe());

  shell::App::Options options;
  // Compositing through a software GL costs a canvas several times what CPU
  // painting does (and tens of MiB per program); WebGL works either way.
  options.gpu_compositing = has_render_node(system_gpu_probe());
  options.argv = process_args();
  for (std::size_t i = 1; i < options.argv.size(); ++i)
    if (options.argv[i] == "--automation") options.automation = true;
  auto app = std::make_unique<shell::App>(std::move(options));

  // Shared state objects, in this order:
  // stem separation
  app->manage(std::make_shared<deconstruct::Deconstruct>());
  // audio engine (starts quelp-audio)
  auto engine = audio::Engine::create();
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    QLOG_ERROR(kTarget, "{}", engine.error());
    log::flush();
    _exit(1);
  }
  app->manage(std::move(*engine));
  // play queue
  app->manage(std::make_shared<playlist::Playlist>());
  // settings
  app->manage(std::make_shared<state::Settings>());
  // docking
  app->manage(std::make_shared<state::Dock>());
  // library
  app->manage(std::make_shared<library::Library>());
  // lyrics
  app->manage(std::make_shared<lyrics::Lyrics>());
  // YouTube account, empty until the setup step loads youtube.json
  app->manage(std::make_shared<youtube::Youtube>());
  // video-site window: no end of a video reported yet
  app->manage(std::make_shared<youtube_web::Watch>());
  // skins: the classic look until the restore says otherwise
  app->manage(std::make_shared<skins::Skins>());
  // the player bridge
  auto bridge = youtube_player::PlayerUrl::start();
  if (!bridge) {
    const std::string prefix = "nie mogę uruchomić mostu YouTube";
    std::string text = bridge.error().starts_with(prefix) ? bridge.error() : prefix + ": " + bridge.error();
    std::fprintf(stderr, "%s\n", text.c_str());
    QLOG_ERROR(kTarget, "{}", text);
    log::flush();
    _exit(1);
  }
  app->manage(std::make_shared<youtube_player::PlayerUrl>(std::move(*bridge)));

  // What our pages need of the YouTube settings and the GPU, without a command. What
  // our GL runs on takes a driver load to learn: pages built before the answer go without.
  {
    const auto yt = youtube::settings();
    const auto settings = [yt, gpu = page_gpu(system_gpu_probe(), app->automation())](std::optional<bool> software) {
      shell::Json g = {{"renderNode", gpu.render_node}, {"allowSoftwareGl", gpu.allow_software_gl}};
      if (software) g["softwareGl"] = *software;
      return shell::Json{{"youtube",
                          {{"oembedHost", yt.video_host},
                           {"shortHost", yt.short_host},
                           {"idPlaceholder", yt.id_placeholder},
                           {"secretPlaceholder", yt.secret_placeholder},
                           {"builtInClient", !yt.client_id.empty()}}},
                         {"gpu", std::move(g)}};
    };
    app->set_page_settings(settings(std::nullopt));
    spawn_detached("quelp-gl-probe", [settings, a = app.get()] {
      if (auto name = gl_renderer()) a->set_page_settings(settings(software_renderer(*name)));
    });
  }

  auto registry = std::make_shared<ipc::Registry>();
  ipc::register_all(*registry);
  app->on_invoke([registry, a = app.get()](shell::Invoke& call) { return registry->dispatch(*a, call); });
  app->on_page_load([a = app.get()](shell::Window& w, shell::PageLoad) {
    if (w.label() == "main") state::announce_settings(*a);
  });
  app->on_setup(setup);
  app->on_window_event([a = app.get()](shell::Window& w, const shell::WindowEvent& e) {
    if (w.label() == youtube_web::kWindow) youtube_web::window_event(*a, w, e);
    switch (e.kind) {
      case shell::WindowEventKind::Moved:
        state::window_moved(*a, w.label(), e.x, e.y);
        break;
      case shell::WindowEventKind::CloseRequested:
        if (w.label() == "main") {
          state::exit_save(*a);
          a->exit(0);
        }
        break;
      case shell::WindowEventKind::Resized:
        if (w.label() == "main") state::sync_minimize(*a);
        break;
      case shell::WindowEventKind::Focused:
        if (w.label() == "main" && e.focused) state::sync_minimize(*a);
        break;
      case shell::WindowEventKind::MinimizedChanged:
        if (w.label() == "main") state::sync_minimize(*a);
        break;
      case shell::WindowEventKind::VisibilityChanged:
        state::window_visibility(*a, w.label(), e.visible);
        break;
      case shell::WindowEventKind::Destroyed:
        // A rebuilt page must report again before anyone sends to it.
        state::window_destroyed(*a, w.label());
        break;
      case shell::WindowEventKind::DroppedNotText:
        // The playlist's page adds what is dropped on it, save the names it cannot
        // be given; those are refused here. Other pages add no drops.
        if (w.label() == "playlist" && !playlist::refuse_dropped(*a, e.not_text))
          QLOG_WARN("quelp_lib", "pomijam {} upuszczonych nazw spoza UTF-8: failed to spawn thread", e.not_text.size());
        break;
      default:
        break;
    }
  });
  app->on_second_instance([](shell::App& a, std::vector<std::string> args, std::string cwd) -> Status {
    // Links go to the deep-link handler as one new-link event.
    if (auto links = deeplinks::links_in(args); !links.empty()) deeplinks::open_links(a, links);
    // Files on a thread of their own, so the callback returns at once.
    auto paths = second_start_paths(args, cwd);
    if (!spawn_detached("quelp-open", [&a, paths] { playlist::open_files(a, paths); }))
      return fail("failed to spawn thread");
    // Raise the main window.
    if (auto main = a.window("main")) {
      (void)main->unminimize();
      (void)main->show();
      (void)main->set_focus();
    }
    return {};
  });

  Context context = build_context();
  int code = app->run(context.main, [](shell::App& a, shell::RunEvent e) {
    if (e == shell::RunEvent::ExitRequested) state::exit_save(a);
  });
  // A tag write still running would leave its copy beside the user's file.
  tags::discard_unfinished_copies();
  // A stem analysis still running would leave its add-on and its hand-off file.
  deconstruct::end_jobs();
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads (audio, bridge, pool) are still running: end without unwinding them.
  _exit(code);
}

}  // namespace quelp
