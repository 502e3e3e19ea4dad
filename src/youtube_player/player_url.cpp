#include "youtube_player/player_url.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/assets.hpp"
#include "util/tcp.hpp"
#include "util/threads.hpp"
#include "youtube/youtube.hpp"

#ifndef QUELP_SITE_URL
#define QUELP_SITE_URL ""
#endif

namespace quelp::youtube_player {
namespace {

using Clock = std::chrono::steady_clock;

// A JSON string that is also safe inside a script element.
std::string script_literal(const std::string& value) {
  std::string out;
  for (char c : nlohmann::json(value).dump()) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// Waits for input until `deadline`; false on time-out or error.
bool readable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, int(left));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// One connection: the request head is read (bounded in size and time) and not
// looked at; after the reply the write side is shut and what the client still
// sends is drained, so a long request sees the page instead of a reset.
void serve(tcp::Socket& client, const std::string& reply) {
  const int fd = client.fd();
  const auto deadline = Clock::now() + kReadTimeout;
  std::string head;
  char buf[2048];
  while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos && readable(fd, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, std::size_t(n));
  }
  client.write_all(reply);
  ::shutdown(fd, SHUT_WR);
  const auto drain_until = Clock::now() + std::chrono::milliseconds(200);
  std::size_t drained = 0;
  while (drained < kDrainLimit && readable(fd, drain_until)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += std::size_t(n);
  }
}

}  // namespace

std::string player_page(const std::string& iframe_host, const std::string& widget_referrer) {
  std::string page;
  if (const auto* a = shell::find_asset("/youtube-player.html"))
    if (auto bytes = shell::asset_bytes(*a)) page = *bytes;
  replace_all(page, "QUELP_IFRAME_HOST", script_literal(iframe_host));
  replace_all(page, "QUELP_WIDGET_REFERRER", script_literal(widget_referrer));
  return page;
}

std::string bridge_reply(const std::string& page) {
  return fmt::format(
             "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
             "Referrer-Policy: strict-origin-when-cross-origin\r\nCache-Control: no-store\r\n"
             "Connection: close\r\n\r\n",
             page.size()) +
         page;
}

std::string bridge_reply() { return bridge_reply(player_page(youtube::settings().iframe_host, QUELP_SITE_URL)); }

Result<PlayerUrl> PlayerUrl::start() {
  auto listener = tcp::listen_loopback(0);
  if (!listener) return fail("nie mogę uruchomić mostu YouTube: " + listener.error());
  auto port = tcp::local_port(*listener);
  if (!port) return fail("nie mogę odczytać adresu mostu YouTube: " + port.error());
  auto shared = std::make_shared<tcp::Socket>(std::move(*listener));
  auto reply = std::make_shared<const std::string>(bridge_reply());
  bool started = spawn_detached("youtube-player", [shared, reply] {
    for (;;) {
      tcp::Socket client = tcp::accept(*shared);
      if (!client) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
        continue;
      }
      serve(client, *reply);
    }
  });
  if (!started) return fail("nie mogę uruchomić wątku mostu YouTube: nie można utworzyć wątku");
  return PlayerUrl{fmt::format("http://127.0.0.1:{}/", *port)};
}

}  // namespace quelp::youtube_player
