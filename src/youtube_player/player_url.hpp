// The player bridge: a loopback HTTP server that serves the embedded player page
// to whoever asks, for the life of the program (thread "youtube-player").
#pragma once

#include <string>

#include "util/result.hpp"

namespace quelp::youtube_player {

struct PlayerUrl {
  std::string address;  // "http://127.0.0.1:{port}/"

  // Binds the bridge and starts its thread.
  static Result<PlayerUrl> start();
};

// The exact reply the bridge sends for every connection.
std::string bridge_reply();

}  // namespace quelp::youtube_player
