// The parts of the video-site window that need no window: reading titles and
// commands, the scripts, the navigation rule and the move debounce.
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "quelp_shared/json.hpp"
#include "util/threads.hpp"
#include "youtube_web/youtube_web.hpp"

namespace quelp::youtube_web {
namespace {

// Falls back to the first video element of the document. With none at all the expression is null,
// so the scripts built on it test for that with `?.` or `if (v)`.
constexpr const char* kVideo = "document.querySelector('video.html5-main-video') || document.querySelector('video')";

// The shortest decimal text that reads back as the same number.
std::string number(double v) {
  if (v == 0) return "0";  // also -0
  return fmt::format("{}", v);
}

// Takes all five fields or nothing: one missing or of the wrong type drops the whole report, so no
// half-filled state goes out. The `null` that the script writes for a page without a video is not
// an object and ends at the first test.
std::optional<Reported> reported(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  };
  auto flag = [&](const char* k) -> std::optional<bool> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto p = num("p"), d = num("d");
  auto playing = flag("playing"), ended = flag("ended"), ad = flag("ad");
  if (!p || !d || !playing || !ended || !ad) return std::nullopt;
  return Reported{*p, *d, *playing, *ended, *ad};
}

}  // namespace

Json to_json(const State& s) {
  return Json{{"position", s.position},
              {"duration", s.duration},
              {"playing", s.playing},
              {"ended", s.ended},
              {"error", nullptr}};
}

std::optional<Command> read_command(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto kind = payload.find("kind");
  if (kind == payload.end() || !kind->is_string()) return std::nullopt;
  Command c;
  c.kind = kind->get<std::string>();
  // An absent number keeps its default of 0, while one of another type rejects the whole command.
  // So {"kind":"seek"} reads as a seek to 0, and {"kind":"seek","seconds":"5"} reads as nothing.
  auto num = [&](const char* k, double& into) -> bool {
    auto it = payload.find(k);
    if (it == payload.end()) return true;
    if (!it->is_number()) return false;
    into = it->get<double>();
    return true;
  };
  if (!num("seconds", c.seconds) || !num("value", c.value)) return std::nullopt;
  return c;
}

// The doubled braces are fmt's escape for single ones. Twice a second the script cuts the title at
// the marker and appends a fresh report, so reports replace each other instead of piling up; a
// position of 12.3456 goes out as 12.35. Its MARK must spell the same characters as kMark, or
// read_title finds no report.
std::string injected_script(const std::string& site_domain) {
  std::string domain;
  for (char ch : Json(site_domain).dump()) domain += ch == '<' ? std::string("\\u003c") : std::string(1, ch);
  return fmt::format(R"JS((() => {{
  const DOMAIN = {};
  const MARK = ' \u2063quelp:';
  if (window.top !== window) return;
  const host = location.hostname.toLowerCase();
  if (host !== DOMAIN && !host.endsWith('.' + DOMAIN)) return;
  const round = (v) => Math.round(v * 100) / 100;
  setInterval(() => {{
    const v = document.querySelector('video.html5-main-video') || document.querySelector('video');
    const player = document.querySelector('#movie_player');
    let state = null;
    if (v) {{
      state = {{
        p: round(v.currentTime || 0),
        d: Number.isFinite(v.duration) ? round(v.duration) : 0,
        playing: !v.paused && !v.ended,
        ended: v.ended,
        ad: !!(player && player.classList.contains('ad-showing')),
      }};
    }}
    const title = document.title;
    const cut = title.indexOf(MARK);
    const base = cut < 0 ? title : title.slice(0, cut);
    const next = base + MARK + JSON.stringify(state);
    if (next !== title) document.title = next;
  }}, 500);
}})();)JS",
                     domain);
}

// A kind not listed here gives nothing, and so does a seek or volume that is not finite: max and
// clamp let NaN through, and its text would not be a number in JavaScript. Out-of-range values are
// pulled in, so a seek to -3 goes to 0 and a volume of 1.7 becomes 1.
std::optional<std::string> script_for(const Command& c) {
  const std::string v = kVideo;
  if (c.kind == "play") return "(" + v + ")?.play()";
  if (c.kind == "pause") return "(" + v + ")?.pause()";
  if (c.kind == "stop") return "(v => { if (v) { v.pause(); v.currentTime = 0 } })(" + v + ")";
  if (c.kind == "seek" && std::isfinite(c.seconds))
    return "(v => { if (v) v.currentTime = " + number(std::max(c.seconds, 0.0)) + " })(" + v + ")";
  if (c.kind == "volume" && std::isfinite(c.value))
    return "(v => { if (v) v.volume = " + number(std::clamp(c.value, 0.0, 1.0)) + " })(" + v + ")";
  return std::nullopt;
}

// The display title is filled on every path; the state only when the marker is there, the page is
// on the site and the text behind the marker parses as a full report.
Title read_title(Watch& watch, std::string_view title, bool on_site) {
  Title out;
  auto cut = title.find(kMark);
  std::string_view base = cut == std::string_view::npos ? title : title.substr(0, cut);
  out.display = base.empty() ? std::string("YouTube") : std::string(base);
  if (cut == std::string_view::npos || !on_site) return out;
  auto parsed = json::parse_strict(title.substr(cut + kMark.size()));
  if (!parsed) return out;
  auto r = reported(*parsed);
  if (!r) return out;
  State s;
  {
    // The old flag is tested and replaced under one lock, so two titles cannot both see the same
    // edge. Without an ad, reports of true, true, false, true go out as true, false, false, true.
    std::lock_guard l(watch.mutex);
    s.ended = r->ended && !r->ad && !watch.ended;
    watch.ended = r->ended;
  }
  // While an ad shows, the element's time and length are not the video's, so both go out as 0; the
  // playing flag passes unchanged.
  s.position = r->ad ? 0 : r->p;
  s.duration = r->ad ? 0 : r->d;
  s.playing = r->playing;
  out.state = s;
  return out;
}

bool on_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string host_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  const char* h = g_uri_get_host(uri);
  // The pointer belongs to the GUri, so the text is copied before the unref.
  std::string host = h ? h : "";
  g_uri_unref(uri);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return host;
}

// An allowed host counts over HTTPS only. The same host over plain http is treated like any
// foreign one: a click opens the browser, a redirect or a scripted navigation is refused.
Route route(const std::string& url, bool user_gesture, bool redirect, const std::vector<std::string>& allowed) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return Route::Refuse;
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  g_uri_unref(uri);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (scheme != "http" && scheme != "https") return Route::Refuse;
  const std::string host = host_of(url);
  if (scheme == "https" && !host.empty())
    for (const auto& d : allowed)
      if (on_domain(host, d)) return Route::Allow;
  return user_gesture && !redirect ? Route::Browser : Route::Refuse;
}

// Every call takes the next number, and its thread acts only if the counter still shows it. With
// moves at 0, 50 and 100 ms and a delay of 110 ms, the threads wake at 110, 160 and 210 ms and
// only the third acts. `act` runs on that detached thread, so whatever it refers to must still
// exist then.
void MoveDebounce::moved(std::function<void()> act) {
  const auto mine = ++*generation_;
  // The thread holds its own share of the counter instead of `this`, which keeps the counter alive
  // if the object goes away during the sleep.
  auto generation = generation_;
  auto delay = delay_;
  std::thread([generation, mine, delay, act = std::move(act)] {
    std::this_thread::sleep_for(delay);
    if (generation->load() == mine) act();
  }).detach();
}

}  // namespace quelp::youtube_web
