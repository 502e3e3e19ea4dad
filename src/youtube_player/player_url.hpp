// The player bridge: a loopback HTTP server that serves the embedded player page
// to whoever asks, for the life of the program (thread "youtube-player").
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace quelp::youtube_player {

// A client gets this long to send its request head; a silent one then gets the
// page anyway and the thread moves on.
inline constexpr std::chrono::seconds kReadTimeout{2};
inline constexpr std::size_t kHeadLimit = 16 * 1024;
inline constexpr std::size_t kDrainLimit = 1 << 20;

struct PlayerUrl {
  std::string address;  // "http://127.0.0.1:{port}/"

  // Binds the bridge and starts its thread.
  static Result<PlayerUrl> start();
};

// The player page with the IFrame API host and the widget referrer written in.
std::string player_page(const std::string& iframe_host, const std::string& widget_referrer);
// The exact reply the bridge sends for every connection: with a page, or the
// page of this build's settings.
std::string bridge_reply(const std::string& page);
std::string bridge_reply();

}  // namespace quelp::youtube_player
