// The part of an LRCLIB /api/get reply the lookup reads. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quelp::lyrics {

struct LrclibResponse {
  bool instrumental = false;
  std::optional<std::string> plain;   // "plainLyrics"
  std::optional<std::string> synced;  // "syncedLyrics"
};

// A JSON object with a boolean "instrumental" and optional "plainLyrics" and
// "syncedLyrics" (text or null); other keys are ignored, a top-level key given
// twice refuses the reply. The error describes what was wrong.
Result<LrclibResponse> read_reply(std::string_view body);

}  // namespace quelp::lyrics
