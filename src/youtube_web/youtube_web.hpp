// The video-site window `youtube-web`: our page with a title bar and a bezel, and
// over it the view `youtube-page` showing the site itself. A script injected into
// the site reports the video's state through the page title; the window turns the
// reports into "tube:state" and carries "tube:command" out on the site's video.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/result.hpp"

namespace quelp::shell {
class Window;
struct WindowEvent;
}  // namespace quelp::shell
namespace quelp::ipc {
class Registry;
}

namespace quelp::youtube_web {

using Json = nlohmann::ordered_json;
inline constexpr const char* kTarget = "quelp_lib::youtube";
inline constexpr const char* kWindow = "youtube-web";
inline constexpr const char* kPage = "youtube-page";
// A space, U+2063 (invisible separator) and "quelp:".
inline constexpr std::string_view kMark = " \xE2\x81\xA3quelp:";
inline constexpr auto kSnapDelay = std::chrono::milliseconds(110);
inline constexpr const char* kPauseScript = "document.querySelector('video')?.pause()";

// What the injected script writes behind the marker.
struct Reported {
  double p = 0, d = 0;
  bool playing = false, ended = false, ad = false;
};

// The payload of "tube:state".
struct State {
  double position = 0, duration = 0;
  bool playing = false, ended = false;
};
Json to_json(const State& s);

// How a "tube:command" payload is read here; nothing when "kind" is missing.
struct Command {
  std::string kind;
  double seconds = 0, value = 0;
};
std::optional<Command> read_command(const Json& payload);

// The last ended flag the page reported: ended passes on only on its rising edge.
// `current`: the window's video is what the program plays (from a watch until the
// next load, cover or playlist), also while the user has closed the window.
struct Watch {
  std::mutex mutex;
  bool ended = false;
  bool current = false;
};

// The script the view `youtube-page` runs in every top-frame document.
std::string injected_script(const std::string& site_domain);

// The script that carries out a transport command, or nothing.
std::optional<std::string> script_for(const Command& c);

// One title of the page: the title to show and, with a report from the site, the
// state to send.
struct Title {
  std::string display;
  std::optional<State> state;
};
// `on_site`: the view's address is on the site's domain; reports elsewhere do not count.
Title read_title(Watch& watch, std::string_view title, bool on_site);

// Whether `host` is `domain` or one of its subdomains (both lower case).
bool on_domain(std::string_view host, std::string_view domain);
// The lower-case host of an address, empty when it has none.
std::string host_of(const std::string& url);

enum class Route { Allow, Browser, Refuse };
// What a navigation of the page view does: HTTPS on the allow-list goes on; other
// HTTP(S) opens the system browser only when the user started it (and not through
// a redirect); everything else is refused silently.
Route route(const std::string& url, bool user_gesture, bool redirect, const std::vector<std::string>& allowed);

// Coalesces the window's moves: only the last of a burst acts, `delay` after it.
class MoveDebounce {
 public:
  explicit MoveDebounce(std::chrono::milliseconds delay = kSnapDelay) : delay_(delay) {}
  // Starts a short thread that runs `act` unless a later move came meanwhile.
  void moved(std::function<void()> act);

 private:
  std::chrono::milliseconds delay_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// ---- the window ----
// Builds the window with both views, showing `url`; answers the error text.
Status build(shell::App& app, const std::string& url);
// The "tube:command" listener for the whole program.
void follow_commands(shell::App& app);
// The window's own events (move, resize, close).
void window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& e);

Status watch(shell::App& app, const std::string& video);
Status hole(shell::App& app, double x, double y, double width, double height);

void register_commands(ipc::Registry& r);

}  // namespace quelp::youtube_web
