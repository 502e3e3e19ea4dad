// The player bridge: a loopback HTTP server that serves the embedded player page
// to whoever asks, for the life of the program (thread "youtube-player", which
// serves its connections side by side).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace quelp::youtube_player {

// A client gets this long to send its request head; a silent one then gets the
// page anyway. The same bounds the writing of the reply.
inline constexpr std::chrono::seconds kReadTimeout{2};
inline constexpr std::size_t kHeadLimit = 16 * 1024;
// After the reply, what the client still sends is read and dropped for this long
// (at most kDrainLimit bytes).
inline constexpr std::chrono::milliseconds kDrainTime{200};
inline constexpr std::size_t kDrainLimit = 1 << 20;
// Connections served at once; further ones wait to be accepted.
inline constexpr std::size_t kConnectionLimit = 64;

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
