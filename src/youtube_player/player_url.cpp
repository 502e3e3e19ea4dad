#include "youtube_player/player_url.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "shell/assets.hpp"
#include "util/tcp.hpp"
#include "util/threads.hpp"

namespace quelp::youtube_player {
namespace {

std::string page() {
  if (const auto* a = shell::find_asset("/youtube-player.html"))
    if (auto bytes = shell::asset_bytes(*a)) return *bytes;
  return {};
}

}  // namespace

std::string bridge_reply() {
  std::string body = page();
  return fmt::format(
             "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
             "Referrer-Policy: strict-origin-when-cross-origin\r\nCache-Control: no-store\r\n"
             "Connection: close\r\n\r\n",
             body.size()) +
         body;
}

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
      // The request is not looked at; a silent client is dropped after 2 s so it
      // cannot hold the one bridge thread.
      client.read_some(2048, std::chrono::seconds(2));
      client.write_all(*reply);
    }
  });
  if (!started) return fail("nie mogę uruchomić wątku mostu YouTube: nie można utworzyć wątku");
  return PlayerUrl{fmt::format("http://127.0.0.1:{}/", *port)};
}

}  // namespace quelp::youtube_player
